// The clause planner: the order in which a conjunction of clauses is evaluated.
//
// Greedy: among the clauses not yet placed it takes the cheapest given the variables bound so
// far, then counts that clause's variables as bound. Cheapness is (class, estimate): the class
// ranks kinds of clauses, the estimate is a datom count from the statistics of the database the
// clause reads. Planning never fails and places every clause exactly once.
#pragma once

#include <compare>
#include <cstdint>
#include <span>
#include <vector>

#include "tavoro/query/exec/source_map.hpp"
#include "tavoro/query/plan/bound_set.hpp"
#include "tavoro/query/plan/clause.hpp"

namespace tavoro::query {

// Compared class first, then estimate; lower is earlier.
struct ClauseCost {
  // 0: a predicate or function whose argument variables are all bound; 1: a data pattern;
  // 2: a rule call; 3: a predicate or function still waiting for an argument, not, or.
  std::uint8_t cost_class = 0;
  // Non-zero only for data patterns, and for a not whose variables are not all bound yet.
  std::uint64_t estimate = 0;

  friend auto operator<=>(const ClauseCost&, const ClauseCost&) = default;
};

// The cost of `clause` with `bound` bound. A data pattern is estimated from the planner
// statistics of its source's database (built on first need); a source that is not bound costs
// (1, UINT64_MAX). A not whose variables (the join variables of not-join, the body's variables
// of not) are not all bound costs (3, 1), so that it waits behind every other class-3 clause:
// run before the clauses that bind its variables, it would test an unbound pattern and drop
// every row. Never fails.
[[nodiscard]] ClauseCost clause_cost(const Clause& clause, const BoundSet& bound,
                                     const SourceMap& sources);

// The evaluation order of `clauses`: pointers into the span, each clause exactly once. Ties
// keep the written order. Each placed clause adds every variable it mentions to the bound set,
// except a not, which binds nothing. Never fails.
[[nodiscard]] std::vector<const Clause*> plan_clauses(std::span<const Clause> clauses,
                                                      BoundSet bound, const SourceMap& sources);

}  // namespace tavoro::query
