// The grouped sink's own contract beyond what whole queries show: a scan that began and gave up
// leaves nothing behind for the next.
#include "driver/grouped_matches.hpp"

#include <gtest/gtest.h>

#include "clause_fixture.hpp"
#include "tavoro/query/plan/query_parser.hpp"

namespace tavoro::query {
namespace {

using core::DatomValue;
using core::EntityId;
using testing::People;

TEST(GroupedMatches, ABeginForgetsWhatAnAbandonedScanTook) {
  const People people;
  const auto query =
      parse_query(tavoro::testing::edn("[:find ?a (count ?e) :where [?e :person/age ?a]]"));
  ASSERT_TRUE(query);
  const VariableTable table = query_variable_table(*query, {});
  const auto sink = detail::GroupedMatches::offer(*query, table);
  ASSERT_TRUE(sink);
  const std::vector<Row> rows{Row(table.size())};
  const MatchBind binds[] = {{*table.find("?e"), PatternPosition::E, false},
                             {*table.find("?a"), PatternPosition::V, false}};
  // Two people of one age: the first taken by a scan that is then given up.
  const db::IndexEntry thirty(
      People::add(EntityId{1001}, testing::kAge, DatomValue::long_value(30), 1));
  const db::IndexEntry other_thirty(
      People::add(EntityId{30}, testing::kAge, DatomValue::long_value(30), 1));
  ASSERT_TRUE(sink->begin(rows, binds));
  ASSERT_TRUE(sink->take(0, thirty, thirty));
  EXPECT_FALSE(sink->fed());
  ASSERT_TRUE(sink->begin(rows, binds));
  ASSERT_TRUE(sink->take(0, other_thirty, other_thirty));
  sink->finish();
  ASSERT_TRUE(sink->fed());
  const auto value = detail::project_cells(*query, sink->cells(), &people.db, {});
  ASSERT_TRUE(value);
  EXPECT_EQ(core::edn_to_string(*value), "[[30 1]]");
}

}  // namespace
}  // namespace tavoro::query
