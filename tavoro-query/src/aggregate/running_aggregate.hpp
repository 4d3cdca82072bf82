// Aggregates kept as running values while the rows of a group stream past, so that the group's
// values need not be gathered and ordered first. Only aggregates whose answer cannot depend on
// the order of the values, nor fail, have a running form: count; min and max while every value
// of the group is of one kind that compares with itself without fail (equal values are then
// identical, so which of them wins does not matter); sum while every value is a long and no
// order of adding them could overflow.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "tavoro/core/datom_value.hpp"
#include "tavoro/query/aggregate/aggregate.hpp"

namespace tavoro::query {

class RunningAggregate {
 public:
  // The running form of the aggregate `name` (`count` given for a count form), or absent when it
  // has none.
  [[nodiscard]] static std::optional<RunningAggregate> of(std::string_view name,
                                                          std::optional<std::int64_t> count);

  // Takes one more value of the group. `value` is borrowed and must outlive result(). False when
  // the group's answer could now depend on the order of its values or be a failure: the caller
  // must then gather the values and apply the aggregate to them.
  [[nodiscard]] bool add(const core::DatomValue& value) noexcept;

  // What apply_aggregate answers for the values added, in any order. REQUIRES: at least one
  // value was added and every add answered true.
  [[nodiscard]] AggregateResult result() const;

 private:
  enum class Op : std::uint8_t { Count, Min, Max, Sum };

  explicit RunningAggregate(Op op) noexcept : op_(op) {}

  Op op_;
  std::uint64_t count_ = 0;
  // min and max: the best value so far.
  const core::DatomValue* best_ = nullptr;
  // sum: the total of the positive longs and the magnitude of the total of the negative ones;
  // every partial sum, in whatever order, lies between the two.
  std::uint64_t up_ = 0;
  std::uint64_t down_ = 0;
};

}  // namespace tavoro::query
