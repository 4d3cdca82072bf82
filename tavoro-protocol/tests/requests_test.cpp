/*
 * Pins the exact bytes that the request builders produce, so that a changed field number, type or
 * presence rule shows up as a mismatch. Messages are serialized by encoded and compared with
 * hand-written bytes, with with_db supplying the shared database prefix. A tag byte is the field
 * number times 8 plus the wire type, 0 for a varint and 2 for length-delimited data.
 */
#include "tavoro/protocol/requests.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tavoro::protocol {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Conversion to unsigned bytes lets values from 0x80 up compare equal to the literals even where
// char is signed.
Bytes encoded(const google::protobuf::MessageLite& message) {
  const std::string text = message.SerializeAsString();
  return Bytes(text.begin(), text.end());
}

// "db" as field 1, the prefix of every request below.
Bytes with_db(Bytes rest) {
  // 0x0a is field 1, length-delimited (1 * 8 + 2), followed by the length 2.
  Bytes out{0x0a, 0x02, 'd', 'b'};
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// Current ignores its value of 9, while the other kinds write their member even for 0. In the case
// of 300, varint bytes ac 02 read as 44 + 2 * 128. A value with all 64 bits set needs ten bytes:
// nine carry 7 bits apiece and the last carries the remaining one.
TEST(DatabaseViewTest, EveryKindWritesItsMemberEvenAtZero) {
  constexpr auto kAll = std::numeric_limits<std::uint64_t>::max();
  const struct {
    ViewKind kind;
    std::uint64_t value;
    Bytes expected;
  } cases[] = {
      {ViewKind::Current, 9, with_db({})},
      {ViewKind::AsOf, 0, with_db({0x10, 0x00})},
      {ViewKind::AsOf, 300, with_db({0x10, 0xac, 0x02})},
      {ViewKind::Since, 0, with_db({0x18, 0x00})},
      {ViewKind::History, 0, with_db({0x20, 0x01})},
      {ViewKind::AsOfInstant, 0, with_db({0x28, 0x00})},
      // -1 ms before the epoch: the selector's bits travel unchanged.
      {ViewKind::SinceInstant, kAll,
       with_db({0x30, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encoded(make_database_view("db", c.kind, c.value)), c.expected)
        << static_cast<int>(c.kind) << " " << c.value;
  }
  const auto instant = make_database_view("db", ViewKind::AsOfInstant, kAll);
  EXPECT_EQ(instant.as_of_instant(), -1);
}

// The name is a plain string without presence, so an empty one vanishes; the history member is
// still written.
TEST(DatabaseViewTest, EmptyDatabaseNameIsNotWritten) {
  EXPECT_EQ(encoded(make_database_view("", ViewKind::Current, 0)), Bytes{});
  EXPECT_EQ(encoded(make_database_view("", ViewKind::History, 0)), (Bytes{0x20, 0x01}));
}

TEST(TransactorRequestTest, FormatAlwaysWrittenAndDefaultsLeftOut) {
  // 10 03 is field 2 holding the format; the basis, field 3, appears only in the next case, where
  // it is 5.
  EXPECT_EQ(encoded(make_subscribe_request("db", 0)), with_db({0x10, 0x03}));
  EXPECT_EQ(encoded(make_subscribe_request("db", 5)), with_db({0x10, 0x03, 0x18, 0x05}));
  EXPECT_EQ(encoded(make_sync_request("db")), with_db({}));

  const auto transact = make_transact_request("db", std::string("\x01", 1));
  EXPECT_EQ(encoded(transact), with_db({0x10, 0x03, 0x1a, 0x01, 0x01}));
  EXPECT_FALSE(transact.has_expected_basis_t());
  EXPECT_EQ(encoded(make_transact_request("", "")), (Bytes{0x10, 0x03}));
}

TEST(TransactorRequestTest, ConditionalBasisIsWrittenWhenSetEvenAtZero) {
  // The field carries presence; this library never sets it, but a set 0 must not vanish.
  auto transact = make_transact_request("", "");
  transact.set_expected_basis_t(0);
  EXPECT_EQ(encoded(transact), (Bytes{0x10, 0x03, 0x20, 0x00}));
}

TEST(PeerServerRequestTest, ViewMessageAlwaysPresent) {
  const auto empty_view = make_database_view("", ViewKind::Current, 0);
  // 0a 00 is field 1 with length 0: a view that is present but holds nothing.
  EXPECT_EQ(encoded(make_pull_request(empty_view, "", "")), (Bytes{0x0a, 0x00}));
  EXPECT_EQ(encoded(make_db_stats_request(empty_view)), (Bytes{0x0a, 0x00}));
  EXPECT_EQ(encoded(make_datoms_request(empty_view, "", "", 0)), (Bytes{0x0a, 0x00}));
  EXPECT_EQ(encoded(make_query_request(empty_view, "", "", 0)), (Bytes{0x0a, 0x00}));

  const auto history = make_database_view("db", ViewKind::History, 0);
  // The view's length of 6 covers four bytes for the name and two for the history flag; pattern
  // and entity follow as fields 2 and 3.
  EXPECT_EQ(
      encoded(make_pull_request(history, "p", "e")),
      (Bytes{0x0a, 0x06, 0x0a, 0x02, 'd', 'b', 0x20, 0x01, 0x12, 0x01, 'p', 0x1a, 0x01, 'e'}));
}

TEST(PeerServerRequestTest, FuelAndLimitOfZeroAreNotWritten) {
  const auto view = make_database_view("db", ViewKind::Current, 0);
  // Length 4 counts the nested tag, the name's length and its two letters.
  const Bytes view_field{0x0a, 0x04, 0x0a, 0x02, 'd', 'b'};
  auto with_view = [&](Bytes rest) {
    Bytes out = view_field;
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
  };
  EXPECT_EQ(encoded(make_query_request(view, "q", "a", 0)),
            with_view({0x12, 0x01, 'q', 0x1a, 0x01, 'a'}));
  EXPECT_EQ(encoded(make_query_request(view, "q", "a", 7)),
            with_view({0x12, 0x01, 'q', 0x1a, 0x01, 'a', 0x20, 0x07}));
  EXPECT_EQ(encoded(make_datoms_request(view, "eavt", "c", 0)),
            with_view({0x12, 0x04, 'e', 'a', 'v', 't', 0x1a, 0x01, 'c'}));
  EXPECT_EQ(encoded(make_datoms_request(view, "vaet", "", 2)),
            with_view({0x12, 0x04, 'v', 'a', 'e', 't', 0x20, 0x02}));
}

TEST(CatalogRequestTest, DatabaseOnly) {
  EXPECT_EQ(encoded(make_storage_info_request("db")), with_db({}));
}

}  // namespace
}  // namespace tavoro::protocol
