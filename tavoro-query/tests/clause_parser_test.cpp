/*
 * Drives the clause parser from EDN text: each string is read into an EDN value, parsed into a
 * clause, and compared as printed text or as an error message. Parsing, variable collection and
 * the agreement check on or branches are separate steps, so the later tests first require a
 * successful parse and then call the next step on the result. In the printed forms a leading quote
 * marks a constant, while variables and blanks stand bare.
 */
#include <gtest/gtest.h>

#include "edn_reader.hpp"
#include "parsed_form.hpp"
#include "tavoro/query/plan/clause.hpp"

namespace tavoro::query {
namespace {

using tavoro::testing::edn;
using testing::outcome;
using testing::Row;

// Positions left out of a data pattern print as _, and the source defaults to $. A $ symbol names
// the source only in first place: in [? $x foo] it is a constant, and [$ (pred ?x)] is therefore a
// pattern whose entity is a constant list, not a predicate. Only a bare _ is a blank, so _x is
// kept as a constant. Where a call has two mistakes, the head is reported before the surplus
// binding forms.
TEST(ParseClause, FormsAndErrors) {
  const Row rows[] = {
      // Data patterns.
      {"[?e :person/name ?n]", "(data $ ?e ':person/name ?n _ _)"},
      {"[$hist ?e :a ?v ?tx false]", "(data $hist ?e ':a ?v ?tx 'false)"},
      {"[?e _ 5]", "(data $ ?e _ '5 _ _)"},
      {"[?e _x 5]", "(data $ ?e '_x '5 _ _)"},
      {"[? $x foo]", "(data $ ? '$x 'foo _ _)"},
      {"[$ (pred ?x)]", "(data $ '(pred ?x) _ _ _ _)"},
      {"[?e :a ?v ?tx true extra]", "query parse error: data pattern takes one to five positions"},
      {"[]", "query parse error: data pattern takes one to five positions"},
      {"[$hist]", "query parse error: data pattern takes one to five positions"},
      // Predicates and functions with their binding forms.
      {"[(> ?x 5)]", "(pred > ?x '5)"},
      {"[(f) ?y]", "(fn f -> ?y)"},
      {"[(f ?x _) [_ ?y]]", "(fn f ?x _ -> (tuple _ ?y))"},
      {"[(f ?x) [?a ...]]", "(fn f ?x -> (coll ?a))"},
      {"[(f ?x) [_ ...]]", "(fn f ?x -> (coll _))"},
      {"[(f ?x) [[?a _]]]", "(fn f ?x -> (rel ?a _))"},
      {"[(f ?x) []]", "(fn f ?x -> (tuple))"},
      {"[(f ?x) [[?a] [?b]]]", "query parse error: bad binding target [?a]"},
      {"[(f ?x) _]", "query parse error: bad binding form _"},
      {"[(f ?x) (?a ?b)]", "query parse error: bad binding form (?a ?b)"},
      {"[(f ?x) [?a ?b ...]]", "query parse error: collection binding takes one target"},
      {"[(f ?x) [...]]", "query parse error: collection binding takes one target"},
      {"[(f ?x) [?a :k]]", "query parse error: bad binding target :k"},
      {"[(f ?x) ?y ?z]", "query parse error: function clause takes one binding form"},
      {"[() ?y]", "query parse error: empty call clause"},
      {"[(\"f\" ?x) ?y ?z]", "query parse error: call must start with a symbol"},
      // Rule calls and the list-clause errors.
      {"($db my-rule ?x 1)", "(rule my-rule ?x '1)"},
      {"(r)", "(rule r)"},
      {"($)", "query parse error: empty list clause"},
      {"()", "query parse error: empty list clause"},
      {"(1 ?x)", "query parse error: list clause must start with a symbol"},
      {"(and [?e :a 1])", "query parse error: (and \u2026) is only valid inside or"},
      {"{:a 1}", "query parse error: bad clause {:a 1}"},
      {"\"x\"", "query parse error: bad clause \"x\""},
      // not and not-join.
      {"(not [?e :a ?z])", "(not $ (data $ ?e ':a ?z _ _))"},
      {"($h not)", "(not $h)"},
      {"(not-join [?e] [?e :a 1] [?e :b 2])",
       "(not-join [?e] $ (data $ ?e ':a '1 _ _) (data $ ?e ':b '2 _ _))"},
      {"(not-join (?e ?f))", "(not-join [?e ?f] $)"},
      {"(not-join [] [?e :a 1])", "(not-join [] $ (data $ ?e ':a '1 _ _))"},
      {"(not-join ?e [?e :a 1])", "query parse error: not-join requires a variable vector"},
      {"(not-join)", "query parse error: not-join requires a variable vector"},
      {"(not-join [?e x] [?e :a 1])", "query parse error: expected variable, got x"},
      {"(not [?e :a 1] 7)", "query parse error: bad clause 7"},
      // or, or-join and and branches.
      {"(or [?e :a 1] (and [?e :b 2] [?e :c 3]))",
       "(or $ [(data $ ?e ':a '1 _ _)] [(data $ ?e ':b '2 _ _) (data $ ?e ':c '3 _ _)])"},
      {"(or (and))", "(or $ [])"},
      {"(or)", "(or $)"},
      {"($src or-join [?e] [?e :a ?x] (not [?e :b 1]))",
       "(or-join [?e] $src [(data $ ?e ':a ?x _ _)] [(not $ (data $ ?e ':b '1 _ _))])"},
      {"(or (and (and [?e :a 1])))", "query parse error: (and \u2026) is only valid inside or"},
      {"(or ($ and [?e :a 1]))", "query parse error: (and \u2026) is only valid inside or"},
      {"(or-join)", "query parse error: or-join requires a variable vector"},
      {"(or-join {} [?e :a 1])", "query parse error: or-join requires a variable vector"},
      {"(or-join [_] [?e :a 1])", "query parse error: expected variable, got _"},
  };
  for (const auto& row : rows) {
    // The clause text is appended to a failed comparison, since all rows share this one line.
    EXPECT_EQ(outcome(parse_clause(edn(row.text))), row.expected) << row.text;
  }
}

// Both inputs hold two mistakes, so the message shows which part the parser reaches first.
TEST(ParseClause, FirstFailureInWrittenOrderWins) {
  // The empty pattern stands before the 7, so its error hides "bad clause 7".
  EXPECT_EQ(outcome(parse_clause(edn("(not [] 7)"))),
            "query parse error: data pattern takes one to five positions");
  // The join variables are read before any branch, so x is reported although 7 is no valid branch
  // either.
  EXPECT_EQ(outcome(parse_clause(edn("(or-join [?e x] 7)"))),
            "query parse error: expected variable, got x");
}

// The limit bounds how deep clauses may nest, and it has to hold for or branches as well as for
// not bodies.
TEST(ParseClause, RefusesDeeplyNestedBodies) {
  std::string text = "[?e :a 1]";
  // Because of <= the loop wraps once more than the limit: a limit of 2 would give three nested
  // nots.
  for (std::size_t i = 0; i <= kMaxClauseNesting; ++i)
    text = "(not " + text + ")";
  EXPECT_EQ(outcome(parse_clause(edn(text))), "query parse error: clauses nest too deeply");
  // One level fewer still parses.
  EXPECT_TRUE(parse_clause(edn(text.substr(5, text.size() - 6))));
  std::string branches = "[?e :a 1]";
  // Each round adds an or with an and branch inside, because an and is accepted only directly
  // under an or.
  for (std::size_t i = 0; i <= kMaxClauseNesting; ++i)
    branches = "(or (and " + branches + "))";
  EXPECT_EQ(outcome(parse_clause(edn(branches))), "query parse error: clauses nest too deeply");
}

// Call arguments count before the binding form, and bodies of not and or are walked in written
// order. not-join and or-join contribute just their join variables, so (not-join [?e ?e] [?e :a
// ?z]) yields ?e once and leaves out ?z. Blanks and constants add nothing.
TEST(ClauseVariables, FirstAppearanceOrderWithoutDuplicates) {
  const struct {
    const char* text;
    std::vector<std::string> vars;
  } rows[] = {
      {"[?e ?a ?e ?tx _]", {"?e", "?a", "?tx"}},
      {"[(f ?x 1 ?y ?x) [?z _ ?y]]", {"?x", "?y", "?z"}},
      {"[(f ?x) [?a ...]]", {"?x", "?a"}},
      {"[(f ?x) [_ ...]]", {"?x"}},
      {"[(f ?x) [[?a ?b]]]", {"?x", "?a", "?b"}},
      {"[(f) ?r]", {"?r"}},
      {"[(< ?a ?b)]", {"?a", "?b"}},
      {"(r ?a 1 ?a ?b)", {"?a", "?b"}},
      {"(not [?e :a ?z] (not [?z :b ?w]))", {"?e", "?z", "?w"}},
      {"(not-join [?e ?e] [?e :a ?z])", {"?e"}},
      {"(not-join [] [?e :a 1])", {}},
      {"(or [?e :a ?x] (and [?e :b ?y] [?y :c ?x]))", {"?e", "?x", "?y"}},
      {"(or-join [?x] [?e :a ?x])", {"?x"}},
  };
  for (const auto& row : rows) {
    auto clause = parse_clause(edn(row.text));
    // A failed ASSERT leaves the test at once, so the dereference below never touches a clause
    // that did not parse.
    ASSERT_TRUE(clause) << row.text;
    // Comparing whole vectors makes a wrong order or a repeated name fail, not just a missing one.
    EXPECT_EQ(clause_variables(*clause), row.vars) << row.text;
  }
}

// Branches are compared as sets, so ?e ?x and ?x ?e agree, and an empty (and) disagrees with a
// branch that binds ?e. or-join is exempt for its own branches, yet an or nested inside it or
// inside a not is still checked.
TEST(CheckOrBranches, BranchesMustAgreeAtEveryDepth) {
  const Row rows[] = {
      {"(or [?e :a ?x] [?e :b ?y])", "query parse error: or branches must bind the same variables"},
      {"(or [?e :a ?x] [?x :b ?e] (and [?e :c 1] [(f ?e) ?x]))", ""},
      {"(or [?e :a 1] [?e :b 2] [?f :c 3])",
       "query parse error: or branches must bind the same variables"},
      {"(or-join [?e] [?e :a ?x] [?e :b ?y])", ""},
      {"(or)", ""},
      {"(or [?e :a ?x])", ""},
      {"(or (and) [?e :a 1])", "query parse error: or branches must bind the same variables"},
      {"(not [?e :a 1] (or [?e :a ?x] [?e :b ?y]))",
       "query parse error: or branches must bind the same variables"},
      {"(or-join [?e] [?e :a 1] (or [?e :a ?x] [?e :b ?y]))",
       "query parse error: or branches must bind the same variables"},
      {"[?e :a ?x]", ""},
  };
  for (const auto& row : rows) {
    auto clause = parse_clause(edn(row.text));
    ASSERT_TRUE(clause) << row.text;
    // Parsing accepts branches that disagree; this call is what rejects them.
    auto checked = check_or_branches(*clause);
    // Success carries no message, so it is mapped to the empty text that the passing rows expect.
    EXPECT_EQ(checked ? "" : checked.error().message(), row.expected) << row.text;
  }
}

// A branch is always a list of clauses: an and list gives its members in order, and a single
// clause becomes a list of one.
TEST(ParseOrBranch, AndListsAreBranchesAndAnythingElseOneClause) {
  auto branch = parse_or_branch(edn("(and [?e :a 1] (r ?e))"));
  ASSERT_TRUE(branch);
  EXPECT_EQ(testing::show_vector(*branch), "[(data $ ?e ':a '1 _ _) (rule r ?e)]");
  branch = parse_or_branch(edn("[?e :a 1]"));
  ASSERT_TRUE(branch);
  EXPECT_EQ(testing::show_vector(*branch), "[(data $ ?e ':a '1 _ _)]");
}

}  // namespace
}  // namespace tavoro::query
