/*
 * Tests the case runner on small EDN texts: first the comparison rules by themselves, then a file
 * of six cases carried through reading, running and judging, with the exact failure messages.
 */
#include "query_cases.hpp"

#include <gtest/gtest.h>

#include "edn_reader.hpp"

namespace tavoro::testing {
namespace {

TEST(QueryCases, ComparisonRules) {
  struct Case {
    const char* expected;
    const char* actual;
    bool matches;
  };
  // An expected set ignores order but not count, so #{[1]} does not accept [[1] [1]]. Vectors keep
  // their order, a map with an extra entry does not match, and 1 differs from 1.0 because plain
  // values fall through to EDN equality.
  const Case cases[] = {
      {"#{[1] [2]}", "[[2] [1]]", true},
      {"#{[1] [2]}", "([2] [1])", true},
      {"#{[1]}", "[[1] [1]]", false},
      {"#{[1] [2]}", "[[1] [3]]", false},
      {"[[1] [2]]", "[[2] [1]]", false},
      {"{:b 2 :a 1}", "{:a 1 :b 2}", true},
      {"[{:b [{:d 4 :c 3}] :a 1}]", "[{:a 1 :b [{:c 3 :d 4}]}]", true},
      {"{:a 1}", "{:a 1 :b 2}", false},
      {"#{1 2}", "#{2 1}", true},
      {"nil", "nil", true},
      {"nil", "[]", false},
      {"1", "1.0", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(case_value_matches(edn(c.expected), edn(c.actual)), c.matches)
        << c.expected << " vs " << c.actual;
  }
}

TEST(QueryCases, OutcomesOfAFile) {
  const auto outcomes = run_case_text(R"([
    {:name "passes" :query [:find ?x . :in $ ?x] :inputs [1] :expect 1}
    {:name "expects nil" :query [:find ?x . :in $ [?x ...]] :inputs [[]] :expect nil}
    {:name "wrong value" :query [:find ?x . :in $ ?x] :inputs [1] :expect 2}
    {:name "wrong error" :query [:find ?x :in $ [?x]] :inputs [1] :expect-error "nope"}
    {:name "skipped" :skip "not yet" :query [] :expect 1}
    {:name "no expectation" :query [:find ?x . :in $ ?x] :inputs [1]}])");
  ASSERT_TRUE(outcomes) << outcomes.error();
  using Status = CaseOutcome::Status;
  // In file order. The skipped case has an empty :query that is never parsed, and the last one
  // fails because its query runs but nothing says what to expect.
  const Status want[] = {Status::Passed, Status::Passed,  Status::Failed,
                         Status::Failed, Status::Skipped, Status::Failed};
  ASSERT_EQ(outcomes->size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i)
    EXPECT_EQ((*outcomes)[i].status, want[i]) << (*outcomes)[i].name;
  EXPECT_EQ((*outcomes)[2].detail, "expected 2, got 1");
  // The engine did fail as the case wanted, but with another message, so the detail quotes both.
  EXPECT_EQ((*outcomes)[3].detail,
            "expected error \"nope\", got error \"type error: tuple input requires a vector, "
            "got 1\"");
  // The first map is run and gets an outcome, yet the repeated name replaces the whole list with
  // an error.
  EXPECT_EQ(run_case_text("[{:name \"a\"} {:name \"a\"}]").error(), "duplicate case name \"a\"");
}

}  // namespace
}  // namespace tavoro::testing
