#include <gtest/gtest.h>

#include "eval_fixture.hpp"

namespace tavoro::query::testing {
namespace {

struct EvalCase {
  const char* query;
  const char* rows;
  const char* expected;
};

// The people database: Alice (1001, nick, email, age 30, friend Bob), Bob (1002, email, age 26,
// friend Carol), Carol (1003, age 25, friend herself), entity 30 (age 30).
TEST(ClauseEval, EvaluatesConjunctionsNegationsAndAlternatives) {
  const People people;
  const EvalCase cases[] = {
      // An empty list ends the loop: the unknown rule placed after it never runs.
      {"[:find ?e :where [?e :person/nick \"zz\"] [?e :person/name ?n] (nope ?e)]", "[{}]", ""},
      {"[:find ?e :where [?e :person/name] (not [?e :person/friend 1003])]", "[{}]", "{?e r1001}"},
      // not sees the row's ?x; not-join does not, and drops every ?e with any email.
      {"[:find ?e :in ?x :where [?e :person/name] (not [?e :person/email ?x])]", "[{?x \"zz\"}]",
       "{?e r1001 ?x \"zz\"} {?e r1002 ?x \"zz\"} {?e r1003 ?x \"zz\"}"},
      {"[:find ?e :in ?x :where [?e :person/name] (not-join [?e] [?e :person/email ?x])]",
       "[{?x \"zz\"}]", "{?e r1003 ?x \"zz\"}"},
      {"[:find ?e :where [?e :person/name] (not-join [] [?z :person/age 30])]", "[{}]", ""},
      {"[:find ?e :where [?e :person/name] (not-join [] [?z :person/age 99])]", "[{}]",
       "{?e r1001} {?e r1002} {?e r1003}"},
      // Alice matches both branches and comes out once.
      {"[:find ?e :where (or [?e :person/age 30] [?e :person/name \"Alice\"])]", "[{}]",
       "{?e r30} {?e r1001}"},
      {"[:find ?e ?v :where (or [?e :person/nick ?v] [?e :person/email ?v])]", "[{}]",
       "{?e r1001 ?v \"a@x\"} {?e r1001 ?v \"al\"} {?e r1002 ?v \"b@x\"}"},
      // or-join keeps only its join variables of what a branch binds.
      {"[:find ?e :where (or-join [?e] [?e :person/nick ?x] [?e :person/email ?y])]", "[{}]",
       "{?e r1001} {?e r1002}"},
      // A branch value that does not unify with the row's drops that result.
      {"[:find ?e :in ?v :where (or [?e :person/age ?v] [?e :person/name ?v])]", "[{?v 25}]",
       "{?e r1003 ?v 25}"},
      {"[:find ?a :in [?a ...] :where (or (and))]", "[{?a 2} {?a 1}]", "{?a 1} {?a 2}"},
      {"[:find ?a :in [?a ...] :where [(> ?a 0)]]", "[{?a 1} {?a 1}]", "{?a 1}"},
      // Without clauses the rows come back as given, unsorted.
      {"[:find ?a :in [?a ...]]", "[{?a 2} {?a 1}]", "{?a 2} {?a 1}"},
      // On an empty list the first clause of the plan still runs.
      {"[:find ?e :where [$nope ?e :person/name]]", "[]", "unknown database source $nope"},
      {"[:find ?x :where (nope ?x)]", "[]", ""},
      {"[:find ?x :where [(> ?x 1)]]", "[]", ""},
      {"[:find ?e :where (not [?e :person/age 30])]", "[]", ""},
      // Plan order decides which clause fails first: the pattern runs before the or.
      {"[:find ?e :where (or [?e :person/name \"Nobody\"]) [?e :no/such ?v]]", "[{}]",
       "unknown ident :no/such"},
      // A failure inside a not body ends the whole evaluation.
      {"[:find ?e :where [?e :person/name] (not [?e :no/such 1])]", "[{}]",
       "unknown ident :no/such"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EvalRun(&people.db, c.query, "[]", c.rows).result, c.expected) << c.query;
  }
}

TEST(ClauseEval, OrWithoutBranchesDropsEveryRow) {
  const People people;
  const auto clause = Clause{Clause::Or{"$", {}, std::nullopt}};
  ExecContext context = new_exec_context({{"$", &people.db}}, {}, VariableTable({"?a"}));
  std::vector<Row> rows(1, Row(1));
  rows[0].set(0, DatomValue::long_value(1));
  const auto out = eval_clauses(context, std::span(&clause, 1), std::move(rows));
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->empty());
}

}  // namespace
}  // namespace tavoro::query::testing
