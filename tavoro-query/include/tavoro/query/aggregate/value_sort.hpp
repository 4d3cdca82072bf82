// Sorting and de-duplicating typed values the way the aggregates order them.
#pragma once

#include <expected>
#include <span>
#include <vector>

#include "tavoro/core/datom_value.hpp"
#include "tavoro/query/query_error.hpp"

namespace tavoro::query {

// Sorts `values` stably in place. With a sealed value among them the order is the total order of
// typed values (datom_value_cmp) and nothing fails. Otherwise the order is compare_values (numbers
// of different kinds interleave by value); when some adjacent pair of the list as given cannot be
// compared, the first such pair's error is returned and the list is left unchanged. The sort
// never relies on the comparison being transitive.
[[nodiscard]] std::expected<void, QueryEngineError> sort_values(
    std::vector<core::DatomValue>& values);

// The distinct values of `values` (by datom_value_eq: Long 1, Double 1.0 and Ref 1 all differ),
// each kept at its first occurrence, then ordered by sort_values, whose error is returned.
// `values` is not changed.
[[nodiscard]] std::expected<std::vector<core::DatomValue>, QueryEngineError> distinct_values(
    std::span<const core::DatomValue> values);

}  // namespace tavoro::query
