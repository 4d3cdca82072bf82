/*
 * Checks how the arguments of a call become typed values: variables are read from a row, constants
 * are converted with the help of a database, and the first argument that fails decides the error.
 * Arguments are written as EDN text and parsed, while the row is filled by hand through a
 * VariableTable, which gives each variable its slot. Further tests cover the constants that ground
 * accepts, the lookup of several variables at once, and the coercion of a value to an attribute's
 * type.
 */
#include "tavoro/query/exec/call_args.hpp"

#include <gtest/gtest.h>

#include "edn_reader.hpp"

namespace tavoro::query {
namespace {

using core::DatomValue;
using testing::edn;

std::vector<Term> terms(std::string_view text) {
  // Kept in a local so that the parsed list outlives the loop over its items.
  const core::EdnValue list = edn(text);
  std::vector<Term> out;
  for (const auto& item : list.items())
    out.push_back(parse_term(item));
  return out;
}

std::string show(const std::expected<std::vector<DatomValue>, QueryEngineError>& result) {
  if (!result) return result.error().message();
  std::string out;
  core::debug_datom_values(*result, out);
  return out;
}

TEST(CallArgsTest, ResolveCallArgs) {
  const db::Db db = db::empty_db(db::Schema{});
  const VariableTable table({"?x", "?y"});
  Row row(table.size());
  // ?y keeps its slot but gets no value. It fails with the same error as ?nowhere, which has no
  // slot at all.
  row.set(*table.find("?x"), DatomValue::long_value(7));
  const struct {
    std::string_view args;
    // Without a database variables still resolve but constants do not. Arguments are taken from
    // left to right, so [?x ?y 1] fails at ?y before the constant is looked at.
    const db::Db* db;
    std::string_view expected;
  } cases[] = {
      {"[?x 1 \"s\" #inst 5]", &db, "[Long(7), Long(1), Str(\"s\"), Instant(5)]"},
      {"[]", &db, "[]"},
      {"[1 ?y]", &db, "unbound variable ?y"},
      {"[?nowhere]", &db, "unbound variable ?nowhere"},
      {"[_ ?y]", &db, "query parse error: call arguments cannot be _"},
      {"[?x [1 2]]", &db, "type error: bad call argument [1 2]"},
      {"[?x 1]", nullptr, "type error: bad call argument 1"},
      {"[?x ?y 1]", nullptr, "unbound variable ?y"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(resolve_call_args(terms(c.args), row, table, c.db)), c.expected) << c.args;
  }
}

TEST(CallArgsTest, GroundRowsAndValues) {
  // Lists count as tuples as well as vectors, and tuples may differ in length. With no database
  // given, :k becomes the keyword id UINT64_MAX.
  const auto ok = ground_rows(edn("[[1 :k] (#eid 3)]").items(), nullptr);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<Tuple>{{DatomValue::long_value(1), DatomValue::keyword(UINT64_MAX)},
                                     {DatomValue::ref(core::EntityId{3})}}));
  EXPECT_EQ(ground_rows(edn("[[1] 2]").items(), nullptr).error().message(),
            "type error: ground relation requires tuples");
  EXPECT_EQ(ground_rows(edn("[[1 nil]]").items(), nullptr).error().message(),
            "type error: cannot ground nil");
  EXPECT_EQ(ground_value(edn("{:a 1}"), nullptr).error().message(),
            "type error: cannot ground {:a 1}");
}

TEST(CallArgsTest, LookupBoundValuesAndCoercion) {
  const VariableTable table({"?a", "?b"});
  Row row(table.size());
  row.set(*table.find("?b"), DatomValue::long_value(2));
  const std::vector<std::string> b = {"?b"};
  const std::vector<std::string> b_a = {"?b", "?a"};
  EXPECT_EQ(show(lookup_bound_values(b, row, table)), "[Long(2)]");
  // ?b has a value, but one unbound variable fails the whole lookup.
  EXPECT_EQ(show(lookup_bound_values(b_a, row, table)), "unbound variable ?a");

  // The same long becomes a ref for an attribute of type Ref and stays a long when there is no
  // attribute.
  core::Attribute ref_attr;
  ref_attr.value_type = core::ValueType::Ref;
  EXPECT_EQ(coerce_to_attribute_type(&ref_attr, DatomValue::long_value(4)),
            DatomValue::ref(core::EntityId{4}));
  EXPECT_EQ(coerce_to_attribute_type(nullptr, DatomValue::long_value(4)),
            DatomValue::long_value(4));
}

}  // namespace
}  // namespace tavoro::query
