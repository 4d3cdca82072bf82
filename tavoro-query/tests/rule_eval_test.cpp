#include <gtest/gtest.h>
#include <atomic>

#include "eval_fixture.hpp"

namespace tavoro::query::testing {
namespace {

constexpr const char* kAncestor =
    "[[(anc ?a ?d) [?a :node/next ?d]]"
    " [(anc ?a ?d) [?a :node/next ?x] (anc ?x ?d)]]";

struct FuelCase {
  const char* name;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> edges;
  const char* rows;
  const char* expected;
  // Fixpoint passes that added tuples: each costs one unit on top of the datoms scanned.
  std::uint64_t changed_passes;
  std::uint64_t datoms_visited;
};

// Datoms: the start is a long, so the cycle comes back to it as a ref, a call pattern of its
// own. Along a chain every nested call has a new key and completes in the first pass; the second
// pass replays what the first scanned. Around a cycle the call that comes back to itself reads
// partial tuples and needs another pass; a tail hanging off the cycle completes in the first
// pass and is replayed in the later ones. In a diamond the call pattern both branches reach is
// evaluated once per pass, not once per branch. Two rows with one key: the second call finds
// every tuple stored and runs one free pass.
TEST(RuleEval, AncestorFixpointChargesOneUnitPerChangedPass) {
  const FuelCase cases[] = {
      {"chain",
       {{1, 2}, {2, 3}, {3, 4}},
       "[{?a 1}]",
       "{?a 1 ?d r2} {?a 1 ?d r3} {?a 1 ?d r4}",
       1,
       12},
      {"cycle",
       {{1, 2}, {2, 3}, {3, 1}},
       "[{?a 1}]",
       "{?a 1 ?d r1} {?a 1 ?d r2} {?a 1 ?d r3}",
       2,
       24},
      {"cycle with a tail",
       {{1, 2}, {2, 3}, {3, 1}, {3, 4}, {4, 5}},
       "[{?a 1}]",
       "{?a 1 ?d r1} {?a 1 ?d r2} {?a 1 ?d r3} {?a 1 ?d r4} {?a 1 ?d r5}",
       2,
       36},
      {"diamond",
       {{1, 2}, {1, 3}, {2, 4}, {3, 4}, {4, 5}},
       "[{?a 1}]",
       "{?a 1 ?d r2} {?a 1 ?d r3} {?a 1 ?d r4} {?a 1 ?d r5}",
       1,
       20},
      {"same key twice",
       {{1, 2}},
       "[{?a 1 ?z 1} {?a 1 ?z 2}]",
       "{?a 1 ?d r2 ?z 1} {?a 1 ?d r2 ?z 2}",
       1,
       6},
  };
  constexpr const char* kQuery = "[:find ?d :in % ?a ?z :where (anc ?a ?d)]";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const db::Db db = graph_db(c.edges);
    const EvalRun unlimited(&db, kQuery, kAncestor, c.rows);
    ASSERT_EQ(unlimited.result, c.expected);
    const std::uint64_t spent = unlimited.fuel_spent();
    EXPECT_EQ(unlimited.context.datoms_visited, c.datoms_visited);
    EXPECT_EQ(spent - unlimited.context.datoms_visited, c.changed_passes);

    const EvalRun exact(&db, kQuery, kAncestor, c.rows, spent);
    EXPECT_EQ(exact.result, c.expected);
    EXPECT_EQ(exact.context.fuel_left, 0u);
    EXPECT_EQ(EvalRun(&db, kQuery, kAncestor, c.rows, spent - 1).result, "query fuel exhausted");
  }
}

struct ErrorCase {
  const char* rules;
  const char* where;
  const char* expected;
  std::uint64_t fuel = kUnlimitedFuel;
  bool with_db = true;
};

TEST(RuleEval, ReportsEveryRuleFailure) {
  const db::Db db = graph_db({{1, 2}});
  const ErrorCase cases[] = {
      {"[]", "(nope ?x)", "unsupported: unknown rule nope"},
      {"[[(r ?a ?b) [?a :node/next ?b]]]", "(r ?x ?y ?q)",
       "arity error: rule r expects 2 arguments"},
      {"[[(r [?a] ?b) [?a :node/next ?b]]]", "(r ?x ?y)",
       "unbound variable rule r requires its first 1 arguments bound"},
      {"[[(r ?a ?b) [?a :node/next ?c]]]", "(r ?x ?y)", "unbound variable ?b"},
      {"[[(r ?a ?b) [?a :node/next ?b]]]", "(r :k/one ?y)", "type error: bad rule argument :k/one",
       kUnlimitedFuel, false},
      {"[[(r ?a ?b) [?a :node/next ?b]]]", "(r {:a 1} ?y)", "type error: bad rule argument {:a 1}"},
      // The first definition's tuples are stored before the second's arity fails.
      {"[[(r ?a) [?a :node/next]] [(r ?a ?b) [?a :node/next ?b]]]", "(r ?x)",
       "arity error: rule r expects 2 arguments"},
      // With no fuel, a first pass that derives a tuple fails; one that derives nothing is free.
      {"[[(r ?a) [(ground 1) ?a]]]", "(r ?x)", "query fuel exhausted", 0},
      {"[[(r ?a) [(ground 1) ?a] [(> ?a 5)]]]", "(r ?x)", "", 0},
  };
  for (const auto& c : cases) {
    const std::string query = std::string("[:find ?q :in % ?q :where ") + c.where + "]";
    EXPECT_EQ(EvalRun(c.with_db ? &db : nullptr, query, c.rules, "[{}]", c.fuel).result, c.expected)
        << c.rules << " " << c.where;
  }
}

// A head that names one variable twice derives only for arguments that unify, whether the call
// passes constants or bound variables.
TEST(RuleEval, RepeatedHeadVariablesMustAgree) {
  const db::Db db = graph_db({});
  const struct {
    const char* where;
    const char* expected;
  } cases[] = {
      {"(same 1 2)", ""},
      {"(same ?x ?y)", ""},
      {"(same 1 1)", "{?x 1 ?y 2}"},
      {"(same 1 ?q)", "{?q 1 ?x 1 ?y 2}"},
  };
  for (const auto& c : cases) {
    const std::string query = std::string("[:find ?x :in % ?x ?y :where ") + c.where + "]";
    EXPECT_EQ(EvalRun(&db, query, "[[(same ?a ?a)]]", "[{?x 1 ?y 2}]").result, c.expected)
        << c.where;
  }
}

// root -> c1 -> c2 -> c3, with the deepest child on the smallest id so that the not reaches
// it first; 1005 is a person outside the chain. A not that read a memo still being filled would
// call c3 an orphan.
TEST(RuleEval, NegationSeesCompleteRuleResults) {
  const db::Db db =
      graph_db({{1004, 1003}, {1003, 1002}, {1002, 1001}}, {1004}, {1001, 1002, 1003, 1004, 1005});
  constexpr const char* kRules =
      "[[(edge ?a ?b) [?a :node/next ?b]]"
      " [(r ?x) [?x :node/root true]]"
      " [(r ?x) (r ?y) (edge ?y ?x)]"
      " [(orphan ?e) [?e :node/person true] (not (r ?e))]"
      " [(orphan2 ?e) [?e :node/person true] (not-join [?e] (r ?e))]]";
  EXPECT_EQ(EvalRun(&db, "[:find ?e :in % :where (orphan ?e)]", kRules).result, "{?e r1005}");
  EXPECT_EQ(EvalRun(&db, "[:find ?e :in % :where (orphan2 ?e)]", kRules).result, "{?e r1005}");
}

// Counts up without end; the extension raises the cancellation flag on its 50th call.
class CancelAfter final : public FunctionExtension {
 public:
  explicit CancelAfter(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
  std::optional<std::expected<CallResult, QueryEngineError>> call(
      std::string_view name, std::span<const DatomValue> args) override {
    if (name != "step") return std::nullopt;
    if (++calls_ == 50) flag_->store(true);
    return CallResult::scalar(DatomValue::long_value(args[0].as_long() + 1));
  }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
  int calls_ = 0;
};

TEST(RuleEval, CancellationStopsAnEndlessFixpoint) {
  const db::Db db = graph_db({});
  auto query = parse_query(tavoro::testing::edn("[:find ?n :in % :where (count ?n)]"));
  auto rules = parse_rule_set(tavoro::testing::edn(
      "[[(count ?n) [(ground 0) ?n]] [(count ?n) (count ?m) [(step ?m) ?n]]]"));
  ASSERT_TRUE(query && rules);
  VariableTable table = query_variable_table(*query, *rules);
  ExecContext context = new_exec_context({{"$", &db}}, std::move(*rules), std::move(table));
  auto flag = std::make_shared<std::atomic<bool>>(false);
  context.cancel = flag;
  context.function_extension = std::make_shared<CancelAfter>(flag);
  const auto out = eval_clauses(context, query->where_clauses,
                                std::vector<Row>(1, Row(context.variables.size())));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind, QueryEngineError::Kind::FuelExhausted);
  // Pass k makes k calls: the 50th falls in pass 10, after nine charged passes.
  EXPECT_EQ(context.fuel_left, kUnlimitedFuel - 9);
}

// Answers (tick x) with x and counts its calls.
class CountingTick final : public FunctionExtension {
 public:
  std::optional<std::expected<CallResult, QueryEngineError>> call(
      std::string_view name, std::span<const DatomValue> args) override {
    if (name != "tick") return std::nullopt;
    ++calls;
    return CallResult::scalar(args[0]);
  }
  int calls = 0;
};

// An extension may answer differently when asked again, so with one installed every pass
// evaluates the body afresh: the second, unchanged pass calls it again.
TEST(RuleEval, PassesCallAnExtensionAfresh) {
  const db::Db db = graph_db({{1, 2}});
  auto query = parse_query(tavoro::testing::edn("[:find ?b :in % :where (r 1 ?b)]"));
  auto rules =
      parse_rule_set(tavoro::testing::edn("[[(r ?a ?b) [?a :node/next ?x] [(tick ?x) ?b]]]"));
  ASSERT_TRUE(query && rules);
  VariableTable table = query_variable_table(*query, *rules);
  ExecContext context = new_exec_context({{"$", &db}}, std::move(*rules), std::move(table));
  auto tick = std::make_shared<CountingTick>();
  context.function_extension = tick;
  const auto out = eval_clauses(context, query->where_clauses,
                                std::vector<Row>(1, Row(context.variables.size())));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->size(), 1u);
  EXPECT_EQ(tick->calls, 2);
}

// A rule recursing once per entity of a 100,000-long chain: the rule calls nest 100,000 deep
// and must neither exhaust the stack nor fail.
TEST(RuleEval, RecursionAlongALongChainCompletes) {
  constexpr std::uint64_t kLength = 100'000;
  constexpr std::uint64_t kFirst = 10'000;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> edges;
  for (std::uint64_t i = 0; i + 1 < kLength; ++i)
    edges.emplace_back(kFirst + i, kFirst + i + 1);
  const db::Db db = graph_db(edges);
  constexpr const char* kReach =
      "[[(reach ?a ?b) [?a :node/next ?b]]"
      " [(reach ?a ?b) [?a :node/next ?x] (reach ?x ?b)]]";
  const std::string rows =
      "[{?a " + std::to_string(kFirst) + " ?b " + std::to_string(kFirst + kLength - 1) + "}]";
  const EvalRun run(&db, "[:find ?a :in % ?a ?b :where (reach ?a ?b)]", kReach, rows);
  ASSERT_TRUE(run.rows.has_value()) << run.result;
  EXPECT_EQ(run.rows->size(), 1u);
  EXPECT_EQ(run.context.memo.size(), kLength - 1);
  EXPECT_EQ(run.fuel_spent() - run.context.datoms_visited, 1u);
}

}  // namespace
}  // namespace tavoro::query::testing
