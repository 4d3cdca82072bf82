#include "tavoro/query/exec/pattern_scan.hpp"

#include <gtest/gtest.h>

#include "clause_fixture.hpp"
#include "eval_fixture.hpp"

namespace tavoro::query {
namespace {

using testing::ClauseRun;
using testing::People;

struct ScanCase {
  const char* pattern;
  const char* rows;
  const char* expected;
  std::uint64_t visited;  // datoms reached, each one unit of fuel
};

// An expected text "#n" stands for n rows of any content.
void run_cases(const db::Db& db, std::span<const ScanCase> cases) {
  for (const auto& c : cases) {
    ClauseRun run(db, c.pattern, c.rows);
    if (c.expected[0] == '#') {
      EXPECT_EQ(std::count(run.result.begin(), run.result.end(), '{'), std::stoi(c.expected + 1))
          << c.pattern;
    } else {
      EXPECT_EQ(run.result, c.expected) << c.pattern << " " << c.rows;
    }
    EXPECT_EQ(run.context.datoms_visited, c.visited) << c.pattern << " " << c.rows;
    EXPECT_EQ(run.context.fuel_left, kUnlimitedFuel - c.visited) << c.pattern;
  }
}

TEST(PatternScanTest, MatchesAndIndexRanges) {
  const People people;
  const ScanCase cases[] = {
      // Attribute fixed: its AEVT range.
      {"[?e :person/name ?n]", "[{}]",
       R"({?e r1001 ?n "Alice"} {?e r1002 ?n "Bob"} {?e r1003 ?n "Carol"})", 3},
      {"[?e :person/name \"Bob\"]", "[{}]", "{?e r1002}", 3},
      // Indexed and unique attributes with a value: only the AVET range of the value.
      {"[?e :person/nick \"al\"]", "[{}]", "{?e r1001}", 1},
      {"[?e :person/email ?m]", "[{?m \"b@x\"}]", R"({?e r1002 ?m "b@x"})", 1},
      // A long bound for a ref attribute is coerced to a ref and read through VAET (v, a).
      {"[?e :person/friend ?f]", "[{?f 1002}]", "{?e r1001 ?f 1002}", 1},
      {"[?e :person/friend 1003]", "[{}]", "{?e r1002} {?e r1003}", 2},
      // A long constant for a double attribute becomes a double.
      {"[?e :person/score 2]", "[{}]", "{?e r1002}", 2},
      // Entity fixed: EAVT (e) or (e, a); one row per input row.
      {"[?e :person/age ?a]", "[{?e 1001} {?e 1003}]", "{?a 30 ?e 1001} {?a 25 ?e 1003}", 2},
      {"[1002 ?a ?v]", "[{}]",
       R"({?a r200 ?v "Bob"} {?a r201 ?v "b@x"} {?a r202 ?v 26} {?a r203 ?v r1003} {?a r204 ?v 2.0})",
       5},
      // Nothing fixed: the whole EAVT index.
      {"[?e ?a ?v]", "[{}]", "#16", 16},
      // A variable repeated within the pattern must agree with itself; a long meets a ref.
      {"[?e :person/friend ?e]", "[{}]", "{?e r1003}", 3},
      {"[?e :person/age ?e]", "[{}]", "{?e r30}", 4},
      // A ref value with no attribute: VAET (v); a long there is no ref, so the whole of EAVT.
      {"[?e ?a #eid 1003]", "[{}]", "{?a r203 ?e r1002} {?a r203 ?e r1003}", 2},
      {"[?e ?a 1003]", "[{}]", "{?a r203 ?e r1002} {?a r203 ?e r1003}", 16},
      {"[1001 ?a 1002]", "[{}]", "{?a r203}", 7},
      {"[?e :person/age 30]", "[{}]", "{?e r30} {?e r1001}", 4},
      // Positions that can match nothing spend nothing.
      {"[?e \"x\" ?v]", "[{}]", "", 0},
      {"[?e -1 ?v]", "[{}]", "", 0},
      {"[?e :person/age ?v _ 1]", "[{}]", "", 0},
      {"[:no/such ?a ?v]", "[{}]", "", 0},
      {"[?e :person/name ?n]", "[]", "", 0},
      // A keyword constant in v stays a keyword: never equal to a ref.
      {"[?e :person/friend :person/name]", "[{}]", "", 3},
      {"[?e :person/tag :k/one]", "[{}]", "{?e r1001}", 1},
      // An attribute bound to a keyword value gives no id: the walk is that of a free attribute.
      {"[?e ?a ?v]", "[{?a :person/name}]", "", 16},
      // Transaction and added flags are checked by unification only.
      {"[?e :person/age ?v #tx 2]", "[{}]", "{?e r1002 ?v 26}", 4},
      {"[?e :person/age ?v 2]", "[{}]", "", 4},
      {"[?e :person/age ?v ?tx false]", "[{}]", "", 4},
      // Lookup refs in the entity position resolve without fuel.
      {"[[:person/email \"a@x\"] :person/name ?n]", "[{}]", R"({?n "Alice"})", 1},
      {"[[:person/email \"z@x\"] :person/name ?n]", "[{}]", "", 0},
      // Failures.
      {"[?e :no/such ?v]", "[{}]", "unknown ident :no/such", 0},
      {"[[:no/such 1] :person/name ?n]", "[{}]", "unknown ident :no/such", 0},
      {"[$other ?e :person/name ?v]", "[]", "unknown database source $other", 0},
  };
  run_cases(people.db, cases);
}

TEST(PatternScanTest, HistoryViewSeesRetractions) {
  const People people;
  const db::Db past = db::history(people.db);
  ClauseRun run(past, "[?e :person/age ?v _ false]");
  EXPECT_EQ(run.result, "{?e r1002 ?v 25}");
  EXPECT_EQ(run.context.datoms_visited, 6u);
}

TEST(PatternScanTest, FuelIsSpentPerDatomReached) {
  const People people;
  const SourceMap sources{{"$", &people.db}};
  // Exactly enough fuel passes and leaves none; one datom more fails.
  ClauseRun exact(people.db, "[?e :person/name ?n]", "[{}]", &sources, 3);
  EXPECT_EQ(exact.context.fuel_left, 0u);
  EXPECT_EQ(exact.context.datoms_visited, 3u);
  ClauseRun short_by_one(people.db, "[?e :person/name ?n]", "[{}]", &sources, 2);
  EXPECT_EQ(short_by_one.result, "query fuel exhausted");
  // An empty range needs no fuel.
  ClauseRun empty(people.db, "[1003 :person/email ?m]", "[{}]", &sources, 0);
  EXPECT_EQ(empty.result, "");
  // Hidden datoms are skipped but still cost their unit.
  ClauseRun hidden(
      people.db, "[?e :person/name ?n]", "[{}]", &sources, 10,
      std::make_shared<const std::set<core::EntityId>>(std::set<core::EntityId>{testing::kName}));
  EXPECT_EQ(hidden.result, "");
  EXPECT_EQ(hidden.context.fuel_left, 7u);
  EXPECT_EQ(hidden.context.datoms_visited, 3u);
}

// Planned scans of different patterns over one range, back to back (as the definitions of a
// recursive rule make them), see the same datoms and pay for them each time; another source,
// another value or a range too long to keep is read from its own index.
TEST(PatternScanTest, PlannedScansOfOneRange) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> edges{{1001, 2000}, {1002, 2000}};
  for (std::uint64_t e = 3000; e < 3070; ++e)
    edges.emplace_back(e, 2002);
  const db::Db first = testing::graph_db(edges);
  const db::Db second = testing::graph_db({{1003, 2000}});
  ExecContext context =
      new_exec_context({{"$", &first}, {"$b", &second}}, {}, VariableTable({"?e", "?m", "?x"}));
  const auto pattern = [](const char* text) {
    return std::get<Clause::DataPattern>(parse_clause(tavoro::testing::edn(text))->node);
  };
  const Clause::DataPattern on_e = pattern("[?e :node/next ?m]");
  const Clause::DataPattern on_x = pattern("[?x :node/next ?m]");
  const Clause::DataPattern on_b = pattern("[$b ?x :node/next ?m]");
  const Clause::DataPattern constant = pattern("[?x :node/next 2000]");
  struct Step {
    const Clause::DataPattern* pattern;
    std::uint64_t m;
    std::string expected;   // "#n" for n rows
    std::uint64_t visited;  // in all, so far
  };
  const Step steps[] = {
      {&on_e, 2000, "{?e r1001 ?m r2000} {?e r1002 ?m r2000}", 2},
      {&on_x, 2000, "{?m r2000 ?x r1001} {?m r2000 ?x r1002}", 4},
      {&on_b, 2000, "{?m r2000 ?x r1003}", 5},
      {&on_x, 2000, "{?m r2000 ?x r1001} {?m r2000 ?x r1002}", 7},
      {&constant, 2000, "{?m r2000 ?x r1001} {?m r2000 ?x r1002}", 9},
      {&on_e, 2001, "", 9},
      {&on_e, 2002, "#70", 79},
      {&on_x, 2002, "#70", 149},
  };
  PlannedScans scans;
  for (const Step& step : steps) {
    Row row(context.variables.size());
    row.set(*context.variables.find("?m"), core::DatomValue::ref(core::EntityId{step.m}));
    std::vector<Row> input;
    input.push_back(std::move(row));
    auto rows = scans.scan(context, *step.pattern, std::move(input));
    ASSERT_TRUE(rows) << rows.error().message();
    const std::string shown = testing::show_rows(first, context.variables, std::move(rows));
    if (step.expected.starts_with('#')) {
      EXPECT_EQ(std::ranges::count(shown, '{'), std::stoi(step.expected.substr(1))) << step.m;
    } else {
      EXPECT_EQ(shown, step.expected) << step.m;
    }
    EXPECT_EQ(context.datoms_visited, step.visited) << step.m;
  }
}

// Rows that give the entity read their runs in one walk of the attribute's entries; a run long
// enough to go on past a leaf must still come whole and in order, for every row that asks, and
// for a pattern that fixes the entity.
TEST(PatternScanTest, BatchedRunsAcrossLeaves) {
  const People people;
  std::vector<core::Datom> scores;
  for (int i = 0; i < 150; ++i) {
    scores.push_back(People::add(core::EntityId{1002}, testing::kScore,
                                 core::DatomValue::double_value(100 + i), 3));
  }
  const db::Db db = db::apply_datoms(people.db, 3, scores);
  const char* rows = "[{?e 1003} {?e 1002} {?e 1001} {?e 1002}]";
  std::string bob;
  for (int s = 100; s < 250; ++s)
    bob += " {?e 1002 ?s " + std::to_string(s) + ".0}";
  bob = "{?e 1002 ?s 2.0}" + bob;
  ClauseRun all(db, "[?e :person/score ?s]", rows);
  EXPECT_EQ(all.result, bob + " {?e 1001 ?s 1.5} " + bob);
  EXPECT_EQ(all.context.datoms_visited, 151u + 1u + 151u);
  ClauseRun one(db, "[?e :person/score 170.0]", rows);
  EXPECT_EQ(one.result, "{?e 1002} {?e 1002}");
  EXPECT_EQ(one.context.datoms_visited, 2u);
  // The entity fixed by the pattern itself: its run is followed from leaf to leaf, and the
  // attribute's entries begin past the entity's others.
  std::string own = "{?s 2.0}";
  for (int s = 100; s < 250; ++s)
    own += " {?s " + std::to_string(s) + ".0}";
  ClauseRun fixed(db, "[1002 :person/score ?s]", "[{}]");
  EXPECT_EQ(fixed.result, own);
  EXPECT_EQ(fixed.context.datoms_visited, 151u);
  ClauseRun after(db, "[1002 :person/tag ?t]", "[{}]");
  EXPECT_EQ(after.result, "");
  EXPECT_EQ(after.context.datoms_visited, 0u);
}

// Many rows out of entity order, their entities far apart, each still get their own run in row
// order.
TEST(PatternScanTest, BatchedRowsOutOfOrder) {
  const People people;
  const db::Db db = db::apply_datoms(
      people.db, 3,
      std::vector<core::Datom>{People::add(core::EntityId{5000000}, testing::kScore,
                                           core::DatomValue::double_value(7), 3),
                               People::add(core::EntityId{70000}, testing::kScore,
                                           core::DatomValue::double_value(8), 3)});
  const std::pair<int, const char*> entities[] = {
      {5000000, "7.0"}, {1001, "1.5"}, {30, nullptr}, {70000, "8.0"}, {1002, "2.0"}};
  std::string rows = "[";
  std::string expected;
  std::uint64_t visited = 0;
  for (int i = 0; i < 100; ++i) {
    const auto& [e, score] = entities[(i * 3) % 5];
    rows += "{?e " + std::to_string(e) + " ?i " + std::to_string(i) + "}";
    if (score == nullptr) continue;
    expected += std::string(expected.empty() ? "" : " ") + "{?e " + std::to_string(e) + " ?i " +
                std::to_string(i) + " ?s " + score + "}";
    ++visited;
  }
  ClauseRun run(db, "[?e :person/score ?s]", rows + "]");
  EXPECT_EQ(run.result, expected);
  EXPECT_EQ(run.context.datoms_visited, visited);
}

TEST(PatternScanTest, HiddenLookupAttributeNamesNoEntity) {
  const People people;
  const SourceMap sources{{"$", &people.db}};
  ClauseRun run(
      people.db, "[[:person/email \"a@x\"] :person/name ?n]", "[{}]", &sources, kUnlimitedFuel,
      std::make_shared<const std::set<core::EntityId>>(std::set<core::EntityId>{testing::kEmail}));
  EXPECT_EQ(run.result, "");
  EXPECT_EQ(run.context.datoms_visited, 0u);
}

TEST(PatternScanTest, ResolveEntityConstant) {
  const People people;
  const ProtectionView view;
  const struct {
    const char* constant;
    std::optional<std::uint64_t> id;
  } cases[] = {
      {"5", 5},
      {"-5", std::nullopt},
      {"#eid 7", 7},
      {"#tx 5", core::EntityId::tx_entity(5).value},
      {"#inst 5", std::nullopt},
      {":person/name", testing::kName.value},
      {":no/such", std::nullopt},
      {"[:person/email \"b@x\"]", 1002},
      {"[:person/age 30]", 30},  // the smallest entity holding the value
      {"[:person/email \"b@x\" 1]", std::nullopt},
      {"(:person/email \"b@x\")", std::nullopt},
      {"\"x\"", std::nullopt},
      {"nil", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto id = resolve_entity_constant(people.db, view, tavoro::testing::edn(c.constant));
    ASSERT_TRUE(id) << c.constant;
    const std::optional<std::uint64_t> got =
        *id ? std::optional<std::uint64_t>((*id)->value) : std::nullopt;
    EXPECT_EQ(got, c.id) << c.constant;
  }
}

TEST(PatternScanTest, ResolvePatternTerm) {
  const People people;
  ExecContext context = new_exec_context({}, {}, VariableTable({"?f", "?x"}));
  Row row(context.variables.size());
  row.set(*context.variables.find("?f"), core::DatomValue::long_value(7));
  const auto resolve = [&](const char* text, PatternPosition position,
                           std::optional<core::EntityId> attribute) {
    return resolve_pattern_term(context, people.db, row, parse_term(tavoro::testing::edn(text)),
                                position, attribute);
  };
  const auto f = resolve("?f", PatternPosition::V, testing::kFriend);
  EXPECT_EQ(std::get<ResolvedTerm::Bound>(f->node).value, core::DatomValue::ref(core::EntityId{7}));
  const auto unknown_attr = resolve("?f", PatternPosition::V, core::EntityId{9999});
  EXPECT_EQ(std::get<ResolvedTerm::Bound>(unknown_attr->node).value,
            core::DatomValue::long_value(7));
  const auto x = resolve("?x", PatternPosition::E, std::nullopt);
  EXPECT_EQ(std::get<ResolvedTerm::Unbound>(x->node).var, context.variables.find("?x"));
  EXPECT_FALSE(std::get<ResolvedTerm::Unbound>(resolve("_", PatternPosition::E, {})->node).var);
  EXPECT_TRUE(std::holds_alternative<ResolvedTerm::NoMatch>(
      resolve("#tx 3", PatternPosition::A, {})->node));
  EXPECT_EQ(std::get<ResolvedTerm::Bound>(resolve("#eid 3", PatternPosition::A, {})->node).value,
            core::DatomValue::ref(core::EntityId{3}));
  EXPECT_EQ(resolve(":no/such", PatternPosition::A, {}).error().message(),
            "unknown ident :no/such");
}

}  // namespace
}  // namespace tavoro::query
