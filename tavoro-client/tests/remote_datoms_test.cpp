/*
 * Checks how datoms turn into EDN values and rows, first directly through a renderer and then
 * through scans against a scripted test server. The scan tests set the server's answer, run the
 * scan to its end on the test thread, then look at the rows or the error and, where the request
 * matters, parse the recorded call. The script has to be set before the scan it answers. Results
 * are flattened into one string, so a single comparison covers order, values and flags.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "remote_fixture.hpp"
#include "tavoro/client/remote/datom_rendering.hpp"
#include "tavoro/core/shared_bytes.hpp"

namespace tavoro::client {
namespace {

using core::DatomValue;
using core::EntityId;
using testing::edn;
using testing::send_datom_chunk;

// Attribute 10 and the transaction entity of 3 are fixed, so test rows differ only in entity,
// value and the added flag.
core::Datom datom(std::uint64_t e, DatomValue v, bool added = true) {
  return {EntityId{e}, EntityId{10}, std::move(v), EntityId::tx_entity(3), added};
}

TEST(DatomScanRenderer, Table) {
  struct Case {
    DatomValue value;
    std::string edn;
  };
  // Takes `kw` as a parameter because a keyword value holds only an id, which exists once the
  // renderer's interner has handed it out.
  const auto cases = [](std::uint64_t kw) -> std::vector<Case> {
    // An entity id of 2^64 - 1 must render as 2^63 - 1, the largest signed 64-bit number, and not
    // as -1; the class of a sealed value follows the same rule. Sealed values show just their
    // class and type. Bytes print as two digits each, so \x01 gives 01 with its leading zero.
    return {
        {DatomValue::boolean(true), "true"},
        {DatomValue::long_value(-3), "-3"},
        {DatomValue::double_value(1.5), "1.5"},
        {DatomValue::str("hi"), "\"hi\""},
        {DatomValue::str(""), "\"\""},
        {DatomValue::keyword(kw), ":color/red"},
        {DatomValue::ref(EntityId{5}), "5"},
        {DatomValue::ref(EntityId{~std::uint64_t{0}}), "9223372036854775807"},
        {DatomValue::instant(0), "#inst 0"},
        {DatomValue::instant(-1), "#inst -1"},
        {DatomValue::bytes(std::string_view("\x01\xab", 2)), "#bytes \"01ab\""},
        {DatomValue::bytes(""), "#bytes \"\""},
        {DatomValue::uuid({0, 1}), "#uuid \"00000000000000000000000000000001\""},
        {DatomValue::uuid({0xABCDEF0000000000, 0}), "#uuid \"abcdef00000000000000000000000000\""},
        {DatomValue::sealed({EntityId{77}, 4, core::ValueType::Str, core::SharedBytes()}),
         "#tavoro/redacted {:class 77, :type :db.type/string}"},
        {DatomValue::sealed({EntityId{~std::uint64_t{0}}, 1, core::ValueType::Ref, {}}),
         "#tavoro/redacted {:class 9223372036854775807, :type :db.type/ref}"},
    };
  };
  std::vector<core::EdnValue> rendered;
  std::vector<std::string> expected;
  {
    DatomScanRenderer renderer;
    // The id must come from this renderer's own interner, since the value passed to render()
    // carries no keyword text.
    const auto kw = core::intern_keyword(renderer.interner(), core::make_keyword("color", "red"));
    for (const auto& c : cases(kw)) {
      rendered.push_back(renderer.render(c.value));
      // Copied, because the list returned by cases() is a temporary that is gone once the loop
      // ends.
      expected.push_back(c.edn);
    }
  }
  // The values outlive their renderer and the datoms they came from, even once another scan has
  // taken the memory those left behind.
  DatomScanRenderer other;
  // Holding the values keeps their memory in use during the checks below, so a rendered value that
  // still pointed into freed memory would probably show z's.
  std::vector<core::EdnValue> noise;
  for (int i = 0; i < 1000; ++i)
    noise.push_back(other.render(DatomValue::str(std::string(40, 'z'))));
  ASSERT_EQ(rendered.size(), expected.size());
  for (std::size_t i = 0; i < rendered.size(); ++i)
    EXPECT_EQ(core::edn_to_string(rendered[i]), expected[i]);
}

// Writes each row as "e a v tx", adds " retracted" when the added flag is false, and ends it with
// a semicolon: entity 3 with the retracted string s becomes `3 10 "s" <tx> retracted;`.
std::string rows_text(const std::vector<DatomRow>& rows) {
  std::string out;
  for (const auto& row : rows)
    out += std::to_string(row.e) + " " + std::to_string(row.a) + " " + core::edn_to_string(row.v) +
           " " + std::to_string(row.tx) + (row.added ? "" : " retracted") + ";";
  return out;
}

TEST(RemoteDbDatoms, RequestAndRows) {
  RemoteFixture fixture;
  // The server's interner numbers keywords its own way; the scan renders the text it sent.
  core::KeywordInterner server_keywords;
  // Interned ahead of :color/red so that red is not the first entry, which makes it harder for an
  // id read against the wrong interner to match by luck.
  core::intern_keyword(server_keywords, core::make_keyword("x", "unused"));
  const auto red = core::intern_keyword(server_keywords, core::make_keyword("color", "red"));
  const std::vector first = {datom(1, DatomValue::keyword(red)),
                             datom(2, DatomValue::long_value(7))};
  // :color/red appears again here, in a later chunk than its first use, and must still render as
  // the same text.
  const std::vector second = {datom(3, DatomValue::str("s"), false),
                              datom(4, DatomValue::keyword(red))};
  // An empty chunk between two full ones must add no row and must not end the scan.
  const std::vector<core::Datom> none;
  fixture.server.datoms(
      {{send_datom_chunk(first, server_keywords, true), send_datom_chunk(none, server_keywords),
        send_datom_chunk(second, server_keywords)}});
  auto rows = run(fixture.db().datoms(ViewSelector::since(4), core::IndexKind::Avet,
                                      {edn(":color"), edn("1")}, 100));
  ASSERT_TRUE(rows) << display_client_error(rows.error());
  const auto tx = std::to_string(EntityId::tx_entity(3).value);
  EXPECT_EQ(rows_text(*rows), "1 10 :color/red " + tx + ";2 10 7 " + tx + ";3 10 \"s\" " + tx +
                                  " retracted;4 10 :color/red " + tx + ";");
  const auto recorded = fixture.server.calls().back();
  EXPECT_EQ(recorded.method, testing::kPeerDatomsMethod);
  v1::DatomsRequest request;
  ASSERT_TRUE(request.ParseFromString(recorded.request));
  // The views are compared through their serialized bytes, so a difference in any field that is
  // sent shows up.
  EXPECT_EQ(request.view().SerializeAsString(),
            remote_database_view("db", ViewSelector::since(4)).SerializeAsString());
  EXPECT_EQ(request.index(), "avet");
  // The two components travel as one encoded EDN vector, not as separate values.
  EXPECT_EQ(request.components(), wire("[:color 1]"));
  EXPECT_EQ(request.limit(), 100U);
}

TEST(RemoteDbDatoms, EmptyScanSendsComponentsAndNoLimit) {
  RemoteFixture fixture;
  fixture.server.datoms({{}});
  // The script sends no chunk at all, which counts as a successful scan with zero rows. The limit
  // of 0 stands for no limit and is left out of the request.
  auto rows = run(fixture.db().datoms(ViewSelector::current(), core::IndexKind::Vaet, {}, 0));
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
  v1::DatomsRequest request;
  ASSERT_TRUE(request.ParseFromString(fixture.server.calls().back().request));
  EXPECT_EQ(request.index(), "vaet");
  EXPECT_EQ(request.components(), wire("[]"));
  // Field 4 is absent from the raw bytes: they end with the components field.
  EXPECT_TRUE(fixture.server.calls().back().request.ends_with(wire("[]")));
}

TEST(RemoteDbDatoms, FailuresReturnNoRows) {
  RemoteFixture fixture;
  core::KeywordInterner keywords;
  const std::vector good = {datom(1, DatomValue::long_value(1))};
  // Dropping the last byte leaves a list that ends too early. The chunk before it is intact, yet
  // the scan must return the error alone and not the row already received.
  auto cut = testing::datom_list_bytes(good, keywords);
  cut.pop_back();
  fixture.server.datoms({{send_datom_chunk(good, keywords), send_datom_chunk(cut)}});
  auto truncated = run(fixture.db().datoms(ViewSelector::current(), core::IndexKind::Eavt, {}, 0));
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().kind(), ClientError::Kind::Wire);

  fixture.server.datoms({{send_datom_chunk(good, keywords),
                          testing::finish(grpc::StatusCode::PERMISSION_DENIED, "no")}});
  // Here the stream breaks off with a server status after a good chunk. The status reaches the
  // caller unchanged, with 7 being the gRPC number of PERMISSION_DENIED.
  auto status = run(fixture.db().datoms(ViewSelector::current(), core::IndexKind::Eavt, {}, 0));
  EXPECT_EQ(status_of(status), (peer::GrpcStatus{7, "no"}));

  // The same connection is used again: exactly one row shows that nothing from the two failed
  // scans was carried over.
  fixture.server.datoms({{send_datom_chunk(good, keywords)}});
  auto next = run(fixture.db().datoms(ViewSelector::current(), core::IndexKind::Eavt, {}, 0));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->size(), 1U);
}

}  // namespace
}  // namespace tavoro::client
