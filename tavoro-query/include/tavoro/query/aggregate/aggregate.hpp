// The aggregates of :find elements: count, count-distinct, distinct, sum, avg, median, min, max,
// stddev, variance, and the count forms (min n ?x), (max n ?x), (sample n ?x).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tavoro/core/datom_value.hpp"
#include "tavoro/query/query_error.hpp"

namespace tavoro::query {

// The result of one aggregate over one group. The variant index is the stable tag:
// 0 Scalar, 1 Vector (the count forms, ascending), 2 Set (distinct: distinct values, ascending).
struct AggregateResult {
  struct Scalar {
    core::DatomValue value;
    friend bool operator==(const Scalar&, const Scalar&) = default;
  };
  struct Vector {
    std::vector<core::DatomValue> values;
    friend bool operator==(const Vector&, const Vector&) = default;
  };
  struct Set {
    std::vector<core::DatomValue> values;
    friend bool operator==(const Set&, const Set&) = default;
  };

  std::variant<Scalar, Vector, Set> node;

  [[nodiscard]] static AggregateResult scalar(core::DatomValue value) {
    return {Scalar{std::move(value)}};
  }
  [[nodiscard]] static AggregateResult vector(std::vector<core::DatomValue> values) {
    return {Vector{std::move(values)}};
  }
  [[nodiscard]] static AggregateResult set(std::vector<core::DatomValue> values) {
    return {Set{std::move(values)}};
  }

  friend bool operator==(const AggregateResult&, const AggregateResult&) = default;
};

// Applies the aggregate `name` to the values one variable takes in one group (borrowed, possibly
// empty, possibly with repeats; never changed). `count` is present for the count form (name n ?x).
// Fails with:
// - ProtectionUnreadable (the class of the first sealed value) for min, max, sum, avg, median,
//   stddev and variance, in either form, over a sealed value;
// - Type "sum overflowed", "sum requires numbers", "aggregate requires numbers",
//   "avg of no values", "median of no values", "{name} of no values", or the "cannot compare"
//   error of compare_values;
// - Arity "({name} n ?x) requires a positive count" for a negative count;
// - Unsupported "unknown aggregate ({name} …)" for a name that is no aggregate or is used in the
//   form it does not take.
[[nodiscard]] std::expected<AggregateResult, QueryEngineError> apply_aggregate(
    std::string_view name, std::optional<std::int64_t> count,
    std::span<const core::DatomValue> values);

}  // namespace tavoro::query
