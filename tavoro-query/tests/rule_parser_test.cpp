/*
 * Feeds rule text through the EDN reader into the rule parser and compares what comes out with
 * expected text. The table test reduces success and failure to one string, so a row pins either
 * the printed rules or the exact error message. A separate test covers arity, which the printed
 * form does not state.
 */
#include <gtest/gtest.h>

#include "edn_reader.hpp"
#include "parsed_form.hpp"
#include "tavoro/query/plan/rule.hpp"

namespace tavoro::query {
namespace {

using tavoro::testing::edn;
using testing::outcome;

// Rules print as (name [required] [vars] body...).
TEST(ParseRuleSet, FormsAndErrors) {
  // A pattern written without a source prints with $, and its unwritten trailing positions print
  // as _, so [?x :a 1] becomes (data $ ?x ':a '1 _ _). Required parameters are accepted only as a
  // vector straight after the name; an empty one prints like none.
  const struct {
    const char* text;
    const char* expected;  // the compact forms of the rules, or the error message
  } rows[] = {
      {"[[(ancestor ?a ?b) [?a :parent ?b]] [(ancestor ?a ?b) [?a :parent ?x] (ancestor ?x ?b)]]",
       "[(ancestor [] [?a ?b] (data $ ?a ':parent ?b _ _)) "
       "(ancestor [] [?a ?b] (data $ ?a ':parent ?x _ _) (rule ancestor ?x ?b))]"},
      {"[[(reach [?from] ?to) [?from :edge ?to]]]",
       "[(reach [?from] [?to] (data $ ?from ':edge ?to _ _))]"},
      {"[[(r [] ?x) [?x :a 1]]]", "[(r [] [?x] (data $ ?x ':a '1 _ _))]"},
      {"[[(r [?a ?b])]]", "[(r [?a ?b] [])]"},
      {"[[(r ?x)]]", "[(r [] [?x])]"},
      {"(((r ?x) [?x :a 1]))", "[(r [] [?x] (data $ ?x ':a '1 _ _))]"},
      {"[]", "[]"},
      {"{:a 1}", "query parse error: rule set must be a vector"},
      {"[[(r ?x [?y]) [?x :a ?y]]]", "query parse error: expected variable, got [?y]"},
      {"[[(r [?x y])]]", "query parse error: expected variable, got y"},
      {"[[(r x)]]", "query parse error: expected variable, got x"},
      {"[[[r ?x] [?x :a 1]]]", "query parse error: rule head must be a list"},
      {"[[]]", "query parse error: rule definition requires a head"},
      {"[[()]]", "query parse error: rule head requires a name"},
      {"[[(:r ?x)]]", "query parse error: rule name must be a symbol"},
      {"[:r]", "query parse error: rule definition must be a vector"},
      {"[[(r ?x) [?x :a 1]] [(s ?y) 5]]", "query parse error: bad clause 5"},
      {"[[(r ?x) (and [?x :a 1])]]", "query parse error: (and \u2026) is only valid inside or"},
  };
  for (const auto& row : rows) {
    auto rules = parse_rule_set(edn(row.text));
    const std::string got = rules ? testing::show_vector(*rules) : rules.error().message();
    EXPECT_EQ(got, row.expected) << row.text;
  }
}

TEST(ParseRule, ArityCountsRequiredAndOrdinaryParameters) {
  auto rule = parse_rule(edn("[(reach [?from] ?to ?via) [?from :edge ?to]]"));
  // Stops the test here on a parse error, since the next line dereferences the result.
  ASSERT_TRUE(rule);
  // One required parameter plus two ordinary ones.
  EXPECT_EQ(rule->arity(), 3u);
  EXPECT_EQ(outcome(parse_rule(edn("[(r)]"))), "(r [] [])");
}

}  // namespace
}  // namespace tavoro::query
