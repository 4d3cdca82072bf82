/*
 * Checks parse_query by comparing a one-line rendering of the parsed query, or of its error, with
 * a literal. edn reads the text, parse_query builds the query, and outcome turns success and
 * failure alike into a string, so one table can hold both. Further tests cover which failure is
 * reported when several sections are broken, that map and vector spellings give equal queries, and
 * how find elements expose their variable and pull pattern.
 */
#include <gtest/gtest.h>

#include "edn_reader.hpp"
#include "parsed_form.hpp"
#include "tavoro/query/plan/query_parser.hpp"

namespace tavoro::query {
namespace {

using tavoro::testing::edn;
using testing::outcome;
using testing::Row;

// In the vector form a top-level keyword starts a new section, which is why [:find :x] reports an
// empty :find and not a bad element. A repeated section keeps its first occurrence, so the second
// :where with :b 2 leaves no trace, and an unknown one such as :limit is dropped without an error.
// A query with no :in gets the single input $.
TEST(ParseQuery, FormsAndErrors) {
  // In the expected text a quote mark precedes a constant, and a data clause is padded with _ to
  // five places after its source: [?e :a 1] becomes $ ?e ':a '1 _ _. Rows about find shapes carry
  // an :in such as ?x because the variable check would otherwise turn a well-formed query into an
  // unbound variable error.
  const Row rows[] = {
      // Sections and their defaults.
      {"[:find ?e :where [?e :a 1]]",
       "find=(relation ?e) with=[] in=[$] where=[(data $ ?e ':a '1 _ _)]"},
      {"{:find (?e) :with (?v) :in ($) :where ([?e :a ?v])}",
       "find=(relation ?e) with=[?v] in=[$] where=[(data $ ?e ':a ?v _ _)]"},
      {"[:find ?e :where [?e :a 1] :where [?e :b 2]]",
       "find=(relation ?e) with=[] in=[$] where=[(data $ ?e ':a '1 _ _)]"},
      {"[:find ?e :limit 5 :where [?e :a 1]]",
       "find=(relation ?e) with=[] in=[$] where=[(data $ ?e ':a '1 _ _)]"},
      {"[:in ?x :find ?x]", "find=(relation ?x) with=[] in=[?x] where=[]"},
      {"[:find ?x :in ?x :where]", "find=(relation ?x) with=[] in=[?x] where=[]"},
      {"[:find ?x :in]", "unbound variable ?x"},
      {"{:find [[?x]] :in [?x] :my/key 1}", "find=(tuple ?x) with=[] in=[?x] where=[]"},
      {"[?e :find ?e]", "query parse error: vector query must start with a keyword"},
      {"[:my/find ?e]", "query parse error: vector query must start with a keyword"},
      {"[]", "query parse error: query requires :find"},
      {"{}", "query parse error: query requires :find"},
      {"(:find ?e)", "query parse error: query must be a map or vector"},
      {"[:find]", "query parse error: :find requires at least one element"},
      {"{:find ?e}", "query parse error: :find must be a vector"},
      {"{:find [?e] :with ?e}", "query parse error: :with must be a vector"},
      {"{:find [?e] :in $}", "query parse error: :in must be a vector"},
      {"{:find [?e] :where #{}}", "query parse error: :where must be a vector"},
      {"[:find ?e :with e]", "query parse error: expected variable, got e"},
      // Find shapes.
      {"[:find ?x . :in ?x]", "find=(scalar ?x) with=[] in=[?x] where=[]"},
      {"[:find ?x ?y . :in ?x ?y]", "query parse error: bad find element ."},
      {"[:find [?x ...] :in ?x]", "find=(collection ?x) with=[] in=[?x] where=[]"},
      {"[:find [?x ?y ...]]", "query parse error: collection find takes one element"},
      {"[:find [...]]", "query parse error: collection find takes one element"},
      {"[:find []]", "find=(tuple) with=[] in=[$] where=[]"},
      {"[:find [?a ?b] :in ?a ?b]", "find=(tuple ?a ?b) with=[] in=[?a ?b] where=[]"},
      {"[:find [(count ?x) ...] :in ?x]",
       "find=(collection (agg count ?x)) with=[] in=[?x] where=[]"},
      {"[:find [?x] [?y]]", "query parse error: bad find element [?x]"},
      {"[:find ?x ?y ?z :in ?x ?y ?z]", "find=(relation ?x ?y ?z) with=[] in=[?x ?y ?z] where=[]"},
      // Find elements.
      {"[:find (count ?x) :in ?x]", "find=(relation (agg count ?x)) with=[] in=[?x] where=[]"},
      {"[:find (sample 5 ?x) :in ?x]",
       "find=(relation (agg sample 5 ?x)) with=[] in=[?x] where=[]"},
      {"[:find (sample -1 ?x) :in ?x]",
       "find=(relation (agg sample -1 ?x)) with=[] in=[?x] where=[]"},
      {"[:find (sample ?n ?x)]", "query parse error: malformed aggregate (sample \u2026)"},
      {"[:find (count ?x ?y)]", "query parse error: malformed aggregate (count \u2026)"},
      {"[:find (count)]", "query parse error: malformed aggregate (count \u2026)"},
      {"[:find (count x)]", "query parse error: expected variable, got x"},
      {"[:find (sample 5 x)]", "query parse error: expected variable, got x"},
      {"[:find (pull ?e [*]) :in ?e]", "find=(relation (pull ?e '[*])) with=[] in=[?e] where=[]"},
      {"[:find (pull ?e 7) :in ?e]", "find=(relation (pull ?e '7)) with=[] in=[?e] where=[]"},
      {"[:find (pull ?e)]", "query parse error: pull takes an entity variable and a pattern"},
      {"[:find (pull e [*])]", "query parse error: expected variable, got e"},
      {"[:find ()]", "query parse error: empty find call"},
      {"[:find (\"count\" ?x)]", "query parse error: find call must start with a symbol"},
      {"[:find :my/x]", "query parse error: bad find element :my/x"},
      {"[:find :x]", "query parse error: :find requires at least one element"},
      {"[:find x]", "query parse error: bad find element x"},
      // :in bindings.
      {"[:find ?x ?a ?b ?c ?d ?e :in $ $hist % ?x [?a ...] [[?b ?c]] [?d ?e]]",
       "find=(relation ?x ?a ?b ?c ?d ?e) with=[] in=[$ $hist % ?x (coll ?a) (rel ?b ?c) (tuple ?d "
       "?e)] where=[]"},
      {"[:find ?e :in [] :where [?e :a 1]]",
       "find=(relation ?e) with=[] in=[(tuple)] where=[(data $ ?e ':a '1 _ _)]"},
      {"[:find ?e :in %rules]", "query parse error: bad :in binding %rules"},
      {"[:find ?e :in (?a ?b)]", "query parse error: bad :in binding (?a ?b)"},
      {"[:find ?e :in x]", "query parse error: bad :in binding x"},
      {"[:find ?e :in [?a ?b ...]]", "query parse error: collection binding takes one variable"},
      {"[:find ?e :in [[?a x]]]", "query parse error: expected variable, got x"},
      {"[:find ?e :in [[?a] [?b]]]", "query parse error: expected variable, got [?a]"},
      {"[:find ?e :in [_ ...]]", "query parse error: expected variable, got _"},
      // The variable check.
      {"[:find ?x :where [?e :a 1]]", "unbound variable ?x"},
      {"[:find ?x :where (not [?e :a ?x])]",
       "find=(relation ?x) with=[] in=[$] where=[(not $ (data $ ?e ':a ?x _ _))]"},
      {"[:find ?x :where (not-join [?e] [?e :a ?x])]", "unbound variable ?x"},
      {"[:find ?x :where [(f) [_ ?x]]]",
       "find=(relation ?x) with=[] in=[$] where=[(fn f -> (tuple _ ?x))]"},
      {"[:find (pull ?e [*]) :in $ [?x ...]]", "unbound variable ?e"},
      {"[:find ?x :with ?y :where [?e :a ?x]]", "unbound variable ?y"},
      {"[:find ?x :where (or [?e :a ?x] [?e :b ?y])]",
       "query parse error: or branches must bind the same variables"},
  };
  // For the variable check, a name counts as bound by where it stands: (not [?e :a ?x]) satisfies
  // :find ?x, but (not-join [?e] [?e :a ?x]) does not, because its header lets just ?e out.
  for (const auto& row : rows) {
    EXPECT_EQ(outcome(parse_query(edn(row.text))), row.expected) << row.text;
  }
}

// A query reports a single error, so the order of the checks is visible to callers. The first four
// rows mend the text one section at a time, :find, :with, then :in, and each repair uncovers the
// next message. The remaining rows have well-formed sections and fail in the variable check.
TEST(ParseQuery, SectionsFailInOrder) {
  // Each section's failure shows while every later section is also broken.
  const Row rows[] = {
      {"[:find x :with y :in 1 :where 2]", "query parse error: bad find element x"},
      {"[:find ?x :with y :in 1 :where 2]", "query parse error: expected variable, got y"},
      {"[:find ?x :in 1 :where 2]", "query parse error: bad :in binding 1"},
      {"[:find ?x :where 2]", "query parse error: bad clause 2"},
      // The variable check: find before :with, and both before or branches.
      {"[:find ?x :with ?y :where (or [?e :a 1] [?f :a 1])]", "unbound variable ?x"},
      {"[:find ?e :with ?y :where (or [?e :a 1] [?f :a 1])]", "unbound variable ?y"},
      {"[:find ?e :where (or [?e :a 1] [?f :a 1])]",
       "query parse error: or branches must bind the same variables"},
      {"[:find ?a ?b :where [?b :a 1]]", "unbound variable ?a"},
  };
  // In the row that reports ?y, ?e is bound by just one branch of the or and still passes as a
  // find variable. The mismatch between branches surfaces once :find and :with are both satisfied.
  for (const auto& row : rows) {
    EXPECT_EQ(outcome(parse_query(edn(row.text))), row.expected) << row.text;
  }
}

// The second pair writes its vector sections as :where, :in, :with, :find, so equality also shows
// that the order of sections in the text leaves no mark on the result.
TEST(ParseQuery, MapAndVectorFormsParseAlike) {
  // In a map each section is itself one vector, so the collection find [?e ...] needs a second
  // pair of brackets there.
  const std::pair<const char*, const char*> pairs[] = {
      {"[:find ?e :where [?e :a 1]]", "{:find [?e] :where [[?e :a 1]]}"},
      {"[:where [?e :a ?v] (not [?e :b 2]) :in $ % :with ?v :find [?e ...]]",
       "{:find [[?e ...]] :with [?v] :in [$ %] :where [[?e :a ?v] (not [?e :b 2])]}"},
  };
  for (const auto& [vector_form, map_form] : pairs) {
    auto from_vector = parse_query(edn(vector_form));
    auto from_map = parse_query(edn(map_form));
    // Both sides must have parsed before they are dereferenced; two failures that happen to match
    // would prove nothing.
    ASSERT_TRUE(from_vector) << vector_form;
    ASSERT_TRUE(from_map) << map_form;
    EXPECT_EQ(*from_vector, *from_map) << vector_form;
  }
}

// Takes a plain variable, an aggregate and a pull, and checks that variable() finds the name
// wherever it stands: last in (max 3 ?b), after the constant, but first in (pull ?c [:x]). The
// names must also come back in the order written.
TEST(ParseQuery, FindElementsAndTheirVariables) {
  // :in supplies all three names because there is no :where to bind them.
  auto query = parse_query(edn("[:find ?a (max 3 ?b) (pull ?c [:x]) :in ?a ?b ?c]"));
  ASSERT_TRUE(query);
  std::vector<std::string> vars;
  for (const auto& element : find_elements(query->find_spec))
    vars.push_back(element.variable());
  EXPECT_EQ(vars, (std::vector<std::string>{"?a", "?b", "?c"}));
  // std::get throws if the third element holds anything but a pull, so a wrong alternative fails
  // the test instead of being misread.
  const auto& pull = std::get<FindElement::Pull>(query->find_spec.elements[2].node);
  // The pattern is kept as plain EDN and is not checked while parsing, as the accepted (pull ?e 7)
  // above shows, so a fresh read of the same text must equal it.
  EXPECT_EQ(pull.pattern, edn("[:x]"));
}

}  // namespace
}  // namespace tavoro::query
