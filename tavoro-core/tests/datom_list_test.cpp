/*
 * Checks decode_wire_datoms on lists from the test writer and on bytes laid out by hand. Keywords
 * travel as text while datoms hold numeric ids, so the writer looks them up in one interner and
 * the decoder assigns ids in another. The tests follow that translation, the sharing of repeated
 * strings, the error for each kind of damage, and the rule that a failed decode adds nothing to
 * the receiving interner.
 */
#include <gtest/gtest.h>

#include <vector>

#include "payload_writers.hpp"
#include "random_datom_values.hpp"
#include "tavoro/core/datom_list.hpp"

namespace tavoro::core {
namespace {

using testing::Bytes;
using Kind = WireError::Kind;

Datom datom(std::uint64_t e, DatomValue v, bool added = true) {
  return Datom{EntityId{e}, EntityId{10}, std::move(v), EntityId::tx_entity(3), added};
}

TEST(DatomList, RoundTripThroughTheWriter) {
  KeywordInterner source;
  // Interns on the sending side and wraps the id. Ids count up from 0 in order of first use, so
  // below "db.type/string" gets 0 and "user/name" gets 1.
  const auto kw = [&source](std::string_view text) {
    return DatomValue::keyword(intern_keyword(source, parse_keyword(text)));
  };
  std::vector<Datom> datoms = {
      datom(1, kw("db.type/string")),
      datom(2, DatomValue::str("shared")),
      datom(3, DatomValue::str("shared"), false),
      datom(4, kw("user/name")),
      datom(5, kw("db.type/string")),
      datom(~0ull, DatomValue::long_value(-5)),
      datom(6, DatomValue::sealed(Sealed{EntityId{9}, 7, ValueType::Str, SharedBytes("ct")})),
  };
  test_support::RandomDatomValues gen(5);
  for (int i = 0; i < 200; ++i) {
    DatomValue v = gen.next();
    // Random keywords are left out because their ids were not handed out by source, and because
    // the comparison at the end expects equal ids for everything but the three known keyword
    // datoms.
    if (!v.is(DatomKind::Keyword)) datoms.push_back(datom(100 + i, std::move(v)));
  }
  const Bytes bytes = testing::write_wire_datoms(datoms, source);

  // The receiving interner already knows one keyword under another id; new ones follow `next`.
  KeywordInterner interner;
  intern_keyword(interner, parse_keyword("user/name"));
  auto decoded = decode_wire_datoms(bytes, interner);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  ASSERT_EQ(decoded->size(), datoms.size());
  // "user/name" took id 0 before decoding, so "db.type/string" is the first new keyword and gets
  // 1, the reverse of the ids in source. Its second use reuses 1, which leaves next at 2.
  EXPECT_EQ((*decoded)[0].v, DatomValue::keyword(1));
  EXPECT_EQ((*decoded)[3].v, DatomValue::keyword(0));
  EXPECT_EQ((*decoded)[4].v, DatomValue::keyword(1));
  EXPECT_EQ(interner.next, 2u);
  // One text entry, one shared buffer.
  EXPECT_TRUE((*decoded)[1].v.shared_bytes().same_buffer((*decoded)[2].v.shared_bytes()));
  for (std::size_t i = 0; i < datoms.size(); ++i) {
    // These three hold keywords, whose ids differ between the two interners; they were checked
    // above.
    if (i == 0 || i == 3 || i == 4) continue;
    EXPECT_EQ((*decoded)[i], datoms[i]) << datom_debug_string(datoms[i]);
  }
}

TEST(DatomList, MalformedLists) {
  const KeywordInterner none;
  const auto list = [&none](std::vector<Datom> datoms) {
    return testing::write_wire_datoms(datoms, none);
  };
  const Bytes two =
      list({datom(1, DatomValue::long_value(1)), datom(2, DatomValue::long_value(2))});
  // The first byte is the datom count. Raised from 2 to 10 it makes the decoder run out of input;
  // lowered to 1 it leaves the second datom unread.
  Bytes count_ten = two;
  count_ten[0] = 10;
  Bytes count_one = two;
  count_one[0] = 1;
  // e=1, a=10, tx=1, added, then the value.
  const Bytes head = {1, 1, 10, 1, 1};
  // Puts a hand-made value into a one-datom list; the leading 1 in head is the count.
  const auto with = [&head](std::initializer_list<std::uint8_t> value) {
    Bytes b = head;
    b.insert(b.end(), value);
    return b;
  };
  // After the string tag 0x71, a 3 refers to a third text when none has been read, while 0, 1,
  // 0xff announces a new text of one byte that is not UTF-8. The long after 0x20 has ten varint
  // bytes, and the last, 0x81, still asks for another, which is beyond 64 bits.
  const struct {
    Bytes input;
    WireError error;
    std::string message;
  } rows[] = {
      {count_ten, WireError::truncated(), "truncated wire payload"},
      {count_one, WireError::trailing_bytes(), "trailing bytes after wire payload"},
      {{}, WireError::truncated(), "truncated wire payload"},
      {with({0x62}), WireError::unknown_tag(0x62), "unknown wire tag 0x62"},
      {with({0x71, 3}), WireError::invalid_intern_ref(3), "invalid intern reference 3"},
      {with({0x71, 0, 1, 0xff}), WireError::invalid_utf8(), "invalid UTF-8 string"},
      {with({0x81, 5, 1, 2}), WireError::truncated(), "truncated wire payload"},
      {with({0x50, 1, 2, 3}), WireError::truncated(), "truncated wire payload"},
      {with({0xa6, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 1, 9, 0}),
       WireError::invalid_field("value type"), "invalid wire field: value type"},
      {with({0x20, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x81}),
       WireError::length_out_of_range(), "wire length out of range"},
  };
  for (const auto& row : rows) {
    // A fresh interner for each row, so that no row depends on what an earlier one left behind.
    KeywordInterner interner;
    auto decoded = decode_wire_datoms(row.input, interner);
    ASSERT_FALSE(decoded.has_value()) << row.message;
    EXPECT_EQ(decoded.error(), row.error);
    EXPECT_EQ(decoded.error().message(), row.message);
  }
}

TEST(DatomList, FailedDecodeLeavesTheInternerUnchanged) {
  KeywordInterner source;
  const std::vector<Datom> datoms = {
      datom(1, DatomValue::keyword(intern_keyword(source, parse_keyword("a/b"))))};
  Bytes bytes = testing::write_wire_datoms(datoms, source);
  // The keyword is well formed and precedes the extra byte, so a decoder that interned while
  // reading would already have added it by the time the extra byte is found.
  bytes.push_back(0);
  KeywordInterner interner;
  ASSERT_FALSE(decode_wire_datoms(bytes, interner).has_value());
  EXPECT_TRUE(interner.by_keyword.empty());
  EXPECT_EQ(interner.next, 0u);
}

}  // namespace
}  // namespace tavoro::core
