/*
 * Covers the conversion between EDN and stored values in both directions, plus the coercion of a
 * value to a given type. edn_to_value looks keywords up in the database's interner and answers
 * nullopt for EDN that has no value; value_to_edn uses the database to turn ids back into names.
 * fixture_db supplies both lookups, the interner for keywords and the idents for protection
 * classes. One test chains the two conversions to show which values survive the trip.
 */
#include "tavoro/query/query_values.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "edn_reader.hpp"
#include "tavoro/core/keyword_interner.hpp"

namespace tavoro::query {
namespace {

using core::DatomValue;
using core::EntityId;
using testing::edn;

// A database whose interner knows :person/name (id 0) and :color/red (id 1), and whose idents
// name the protection class 300 :pii/standard.
db::Db fixture_db() {
  db::Db db = db::empty_db(db::Schema{});
  auto interner = std::make_shared<core::KeywordInterner>();
  // Ids follow the order of interning, so swapping these two calls would break the rows that
  // expect :color/red to be Keyword(1) and id 0 to print as :person/name.
  core::intern_keyword(*interner, core::make_keyword("person", "name"));
  core::intern_keyword(*interner, core::make_keyword("color", "red"));
  db.interner = interner;
  auto idents = std::make_shared<core::Idents>();
  idents->by_id[EntityId{300}] = core::make_keyword("pii", "standard");
  db.idents = idents;
  return db;
}

// The debug string carries the type, so Long(5) and Ref(EntityId(5)) cannot pass for each other,
// and nullopt becomes a word the table can hold.
std::string typed(const db::Db* db, std::string_view text) {
  const auto value = edn_to_value(db, edn(text));
  return value ? core::datom_value_debug_string(*value) : "absent";
}

// An unseen keyword still converts, to the largest 64-bit id, instead of being absent. #tx takes a
// short or a full number: 5 becomes 4398046511109, which is 2^42 + 5, and that full form is left
// as it is. #uuid text is read as a hex number, so +ff is 255 and extra leading zeros are
// harmless; it is the value, not the length, that must fit in 128 bits.
TEST(QueryValuesTest, EdnToValue) {
  const db::Db db = fixture_db();
  const struct {
    std::string_view edn;
    std::string_view typed;
  } cases[] = {
      {"true", "Bool(true)"},
      {"-7", "Long(-7)"},
      {"1.5", "Double(TotalF64(1.5))"},
      {"\"hi\"", "Str(\"hi\")"},
      {":color/red", "Keyword(1)"},
      {":never/seen", "Keyword(18446744073709551615)"},
      {"#eid 0", "Ref(EntityId(0))"},
      {"#eid -5", "absent"},
      {"#eid \"5\"", "absent"},
      {"#tx 5", "Ref(EntityId(4398046511109))"},
      {"#tx 4398046511109", "Ref(EntityId(4398046511109))"},
      {"#tx -1", "absent"},
      {"#inst -1000", "Instant(-1000)"},
      {"#inst \"2020\"", "absent"},
      {"#uuid \"1\"", "Uuid(1)"},
      {"#uuid \"+ff\"", "Uuid(255)"},
      {"#uuid \"ffffffffffffffffffffffffffffffff\"",
       "Uuid(340282366920938463463374607431768211455)"},
      {"#uuid \"000ffffffffffffffffffffffffffffffff\"",
       "Uuid(340282366920938463463374607431768211455)"},
      {"#uuid \"1ffffffffffffffffffffffffffffffff\"", "absent"},
      {"#uuid \"0123-4567\"", "absent"},
      {"#uuid \"\"", "absent"},
      {"#uuid \"+\"", "absent"},
      {"#uuid \"-1\"", "absent"},
      {"#uuid \"12g\"", "absent"},
      {"#uuid 1", "absent"},
      {"#bytes \"00ff\"", "absent"},
      {"#id 5", "absent"},
      {"#kw 1", "absent"},
      {"nil", "absent"},
      {"foo", "absent"},
      {"(1)", "absent"},
      {"[1]", "absent"},
      {"{:a 1}", "absent"},
      {"#{1}", "absent"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(typed(&db, c.edn), c.typed) << c.edn;
  // Without a database no keyword has an id.
  EXPECT_EQ(typed(nullptr, ":person/name"), "Keyword(18446744073709551615)");
}

// Compares through TotalF64 because plain == would call -0.0 and 0.0 equal, hiding a lost sign,
// and would call NaN unequal to itself, failing a correct result.
TEST(QueryValuesTest, DoublesKeepTheirBits) {
  for (const double d : {-0.0, 0.0, std::numeric_limits<double>::quiet_NaN()}) {
    // Built directly as an EDN double, so the reader's number parsing plays no part.
    const auto value = edn_to_value(nullptr, core::EdnValue::double_value(d));
    ASSERT_TRUE(value);
    EXPECT_EQ(value->as_double(), core::TotalF64{d});
    const auto back = value_to_edn(fixture_db(), *value);
    EXPECT_EQ(core::TotalF64{back.as_double()}, core::TotalF64{d});
  }
}

// EDN integers are signed, and the top of the unsigned range is treated in two ways: a ref to
// UINT64_MAX is clamped to 9223372036854775807, while the unknown keyword id shows as -1.
TEST(QueryValuesTest, ValueToEdn) {
  const db::Db db = fixture_db();
  // Three ways to name the class: 300 has an ident, 301 has none and prints as a number, and
  // UINT64_MAX is clamped. The expected text shows class and type but neither epoch nor payload.
  core::Sealed named{EntityId{300}, 4, core::ValueType::Str, core::SharedBytes("secret")};
  core::Sealed unnamed{EntityId{301}, 1, core::ValueType::Ref, core::SharedBytes("x")};
  core::Sealed huge_class{EntityId{UINT64_MAX}, 1, core::ValueType::Bool, {}};
  // A uuid is given as high word, then low word, so {0, 1} ends in 1. The bytes row passes its
  // length because a literal that starts with a zero byte would otherwise be taken as empty.
  const struct {
    DatomValue value;
    std::string_view edn;
  } cases[] = {
      {DatomValue::boolean(false), "false"},
      {DatomValue::long_value(-3), "-3"},
      {DatomValue::instant(-1000), "#inst -1000"},
      {DatomValue::uuid({0, 1}), "#uuid \"00000000000000000000000000000001\""},
      {DatomValue::uuid({0x0123456789abcdefULL, 0x0123456789abcdefULL}),
       "#uuid \"0123456789abcdef0123456789abcdef\""},
      {DatomValue::keyword(0), ":person/name"},
      {DatomValue::keyword(kUnknownKeywordId), "#kw -1"},
      {DatomValue::keyword(77), "#kw 77"},
      {DatomValue::str("a\"b"), "\"a\\\"b\""},
      {DatomValue::bytes(std::string_view("\x00\xff", 2)), "#bytes \"00ff\""},
      {DatomValue::bytes(""), "#bytes \"\""},
      {DatomValue::ref(EntityId{5}), "5"},
      {DatomValue::ref(EntityId{UINT64_MAX}), "9223372036854775807"},
      {DatomValue::sealed(named), "#tavoro/redacted {:class :pii/standard, :type :db.type/string}"},
      {DatomValue::sealed(unnamed), "#tavoro/redacted {:class 301, :type :db.type/ref}"},
      {DatomValue::sealed(huge_class),
       "#tavoro/redacted {:class 9223372036854775807, :type :db.type/boolean}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::edn_to_string(value_to_edn(db, c.value)), c.edn)
        << core::datom_value_debug_string(c.value);
  }
}

// A value survives when its EDN form still tells its type. A ref is written as a bare integer, so
// 9 reads back as a long, and it takes coerce_value to make it a ref again.
TEST(QueryValuesTest, RoundTripThroughEdn) {
  const db::Db db = fixture_db();
  // INT64_MIN and the uuid with an all-ones high word sit where a sign or width slip would show.
  // Keyword 1 returns because the fixture has a name for it.
  const DatomValue back_unchanged[] = {
      DatomValue::boolean(true), DatomValue::long_value(INT64_MIN), DatomValue::double_value(2.5),
      DatomValue::instant(123),  DatomValue::uuid({UINT64_MAX, 7}), DatomValue::keyword(1),
      DatomValue::str("text"),
  };
  for (const auto& v : back_unchanged) {
    EXPECT_EQ(edn_to_value(&db, value_to_edn(db, v)), v) << core::datom_value_debug_string(v);
  }
  // Refs come back as longs; bytes, unknown keyword ids and redacted values do not come back.
  EXPECT_EQ(edn_to_value(&db, value_to_edn(db, DatomValue::ref(EntityId{9}))),
            DatomValue::long_value(9));
  // These print under the tags #bytes, #kw and #tavoro/redacted, which edn_to_value turns down, so
  // the result is nullopt and not a value of another type.
  const DatomValue no_way_back[] = {
      DatomValue::bytes("b"),
      DatomValue::keyword(kUnknownKeywordId),
      DatomValue::sealed({EntityId{300}, 1, core::ValueType::Long, core::SharedBytes("x")}),
  };
  for (const auto& v : no_way_back)
    EXPECT_EQ(edn_to_value(&db, value_to_edn(db, v)), std::nullopt);
}

// A coercion that does not apply hands the value back unchanged instead of failing. Long 3 becomes
// a ref, but -3 stays a long because entity ids are unsigned. The double row loses precision: 2^53
// + 1 is 9007199254740993, which no double can hold, and it rounds to 9007199254740992.
TEST(QueryValuesTest, CoerceValue) {
  using core::ValueType;
  const struct {
    DatomValue value;
    ValueType type;
    DatomValue expected;
  } cases[] = {
      {DatomValue::long_value(-3), ValueType::Ref, DatomValue::long_value(-3)},
      {DatomValue::long_value(3), ValueType::Ref, DatomValue::ref(EntityId{3})},
      {DatomValue::long_value(0), ValueType::Ref, DatomValue::ref(EntityId{0})},
      {DatomValue::long_value((1LL << 53) + 1), ValueType::Double,
       DatomValue::double_value(9007199254740992.0)},
      {DatomValue::long_value(-5), ValueType::Instant, DatomValue::instant(-5)},
      {DatomValue::long_value(5), ValueType::Str, DatomValue::long_value(5)},
      {DatomValue::keyword(1), ValueType::Ref, DatomValue::keyword(1)},
      {DatomValue::double_value(1.0), ValueType::Long, DatomValue::double_value(1.0)},
      {DatomValue::ref(EntityId{4}), ValueType::Long, DatomValue::ref(EntityId{4})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(coerce_value(c.value, c.type), c.expected) << core::datom_value_debug_string(c.value);
  }
}

}  // namespace
}  // namespace tavoro::query
