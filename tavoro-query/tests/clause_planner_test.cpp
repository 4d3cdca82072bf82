#include "tavoro/query/plan/clause_planner.hpp"

#include <gtest/gtest.h>

#include "edn_reader.hpp"
#include "tavoro/db/idents.hpp"

namespace tavoro::query {
namespace {

using core::DatomValue;
using core::EntityId;
using testing::edn;

// Statistics fixture: :a (100) on entities 1 to 8 with two distinct values, :b (101) and :c (102)
// on two entities each, :d (103) an ident without datoms. 12 datoms, 8 entities, 3 attributes.
db::Db stats_db() {
  core::Idents idents;
  db::ident_insert(idents, core::make_keyword(std::nullopt, "a"), EntityId{100});
  db::ident_insert(idents, core::make_keyword(std::nullopt, "b"), EntityId{101});
  db::ident_insert(idents, core::make_keyword(std::nullopt, "c"), EntityId{102});
  db::ident_insert(idents, core::make_keyword(std::nullopt, "d"), EntityId{103});
  std::vector<core::Datom> datoms;
  const EntityId tx = EntityId::tx_entity(1);
  auto add = [&](std::uint64_t e, std::uint64_t a, std::int64_t v) {
    datoms.push_back({EntityId{e}, EntityId{a}, DatomValue::long_value(v), tx, true});
  };
  for (std::uint64_t e = 1; e <= 8; ++e)
    add(e, 100, e % 2 == 0 ? 2 : 1);
  add(1, 101, 5);
  add(2, 101, 5);
  add(3, 102, 5);
  add(4, 102, 5);
  return db::db_from_datoms(1, 0, db::Schema{}, std::move(idents), core::KeywordInterner{},
                            std::move(datoms));
}

Clause clause(std::string_view text) {
  auto parsed = parse_clause(edn(text));
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : Clause{};
}

std::vector<Clause> clauses(std::string_view text) {
  const core::EdnValue list = edn(text);
  std::vector<Clause> out;
  for (const auto& item : list.items())
    out.push_back(clause(core::edn_to_string(item)));
  return out;
}

TEST(ClausePlannerTest, ClauseCost) {
  const db::Db db = stats_db();
  const SourceMap sources{{"$", &db}};
  const struct {
    std::string_view clause;
    BoundSet bound;
    ClauseCost cost;
  } cases[] = {
      {"[?e :a ?v]", {}, {1, 8}},
      {"[?e :a ?v]", {"?e"}, {1, 1}},
      {"[?e :a 1]", {}, {1, 4}},
      {"[?e :a ?v]", {"?v"}, {1, 4}},
      {"[?e :b ?v]", {}, {1, 2}},
      {"[?e :d ?v]", {}, {1, 1}},
      {"[?e ?attr ?v]", {"?attr"}, {1, 4}},
      {"[?e ?attr ?v]", {}, {1, 12}},
      {"[?e _ ?v]", {}, {1, 12}},
      {"[5 _ _]", {}, {1, 1}},
      {"[?e 100 ?v]", {}, {1, 8}},
      {"[?e #eid 101 ?v]", {}, {1, 2}},
      // Attributes that name nothing are estimated as if no attribute were given.
      {"[?e :nope ?v]", {}, {1, 12}},
      {"[?e -1 ?v]", {}, {1, 12}},
      {"[?e #eid -1 ?v]", {}, {1, 12}},
      {"[?e \"a\" ?v]", {}, {1, 12}},
      {"[$nope ?e :a ?v]", {}, {1, UINT64_MAX}},
      // tx and added positions do not narrow the estimate.
      {"[?e :a ?v 5 true]", {}, {1, 8}},
      {"[(> ?x 5)]", {"?x"}, {0, 0}},
      {"[(> ?x 5)]", {}, {3, 0}},
      {"[(f ?x _ 1) ?y]", {"?x"}, {0, 0}},
      {"[(f ?x) ?y]", {}, {3, 0}},
      {"(r ?x)", {}, {2, 0}},
      {"(or [?e :a 1])", {}, {3, 0}},
      {"(not [?e :a 1])", {"?e"}, {3, 0}},
      {"(not [?e :a 1])", {}, {3, 1}},
      {"(not-join [?e] [?e :a ?z])", {"?e"}, {3, 0}},
      {"(not-join [?e] [?e :a ?z])", {}, {3, 1}},
  };
  for (const auto& c : cases) {
    const ClauseCost cost = clause_cost(clause(c.clause), c.bound, sources);
    EXPECT_EQ(cost.cost_class, c.cost.cost_class) << c.clause;
    EXPECT_EQ(cost.estimate, c.cost.estimate) << c.clause;
  }
  // Without any source every pattern costs the maximum.
  EXPECT_EQ(clause_cost(clause("[?e :a ?v]"), {}, SourceMap{}), (ClauseCost{1, UINT64_MAX}));
}

TEST(ClausePlannerTest, PlanClauses) {
  const db::Db db = stats_db();
  const SourceMap sources{{"$", &db}};
  const struct {
    std::string_view clauses;
    BoundSet bound;
    std::vector<std::size_t> order;  // written positions
  } cases[] = {
      {"[]", {}, {}},
      {"[(not [?e :a 1])]", {}, {0}},
      // The predicate becomes ready after the first pattern, whatever the estimates.
      {"[[?e :b ?x] [(> ?x 5)] [?e :a ?y]]", {}, {0, 1, 2}},
      // Equal estimates keep the written order; a smaller estimate moves forward.
      {"[[?e :b ?x] [?f :c ?y]]", {}, {0, 1}},
      {"[[?e :c ?x] [?f :b ?y]]", {}, {0, 1}},
      {"[[?e :a ?x] [?f :b ?y]]", {}, {1, 0}},
      // An unbound source goes after every other pattern, still before rule calls.
      {"[[$nope ?e :b ?x] (r ?z) [?f :a ?y]]", {}, {2, 0, 1}},
      // Rule calls after patterns and ready predicates, before or and unready predicates.
      {"[(or [?e :a 1] [?e :b 1]) [(> ?u 1)] (r ?e) [?e :b ?x] [(odd? ?x)]]", {}, {3, 4, 2, 0, 1}},
      {"[(not [?e :a ?z]) [?e :b ?z]]", {}, {1, 0}},
      // A not whose variables are not bound yet waits behind or, which binds them.
      {"[(not [?e :banned true]) (or [?e :a 1] [?e :b 1])]", {}, {1, 0}},
      {"[(not [?e :banned true]) (or [?e :a 1] [?e :b 1])]", {"?e"}, {0, 1}},
      // A placed not binds nothing: ?q stays unbound for the predicate.
      {"[(not-join [?e] [?e :a ?q]) (or [?q :b 1]) [(> ?q 1)]]", {"?e"}, {0, 1, 2}},
      // An or binds what its branches mention.
      {"[(or [?q :b 1]) (not-join [?e] [?e :a ?q]) [(> ?q 1)]]", {"?e"}, {0, 2, 1}},
  };
  for (const auto& c : cases) {
    const std::vector<Clause> list = clauses(c.clauses);
    const auto order = plan_clauses(list, c.bound, sources);
    std::vector<std::size_t> positions;
    for (const Clause* placed : order)
      positions.push_back(static_cast<std::size_t>(placed - list.data()));
    EXPECT_EQ(positions, c.order) << c.clauses;
  }
}

}  // namespace
}  // namespace tavoro::query
