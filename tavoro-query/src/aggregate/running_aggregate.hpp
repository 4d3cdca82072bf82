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
  [[nodiscard]] bool add(const core::DatomValue& value) noexcept { return take(value, false); }
  // As add, for a value that need not outlive this aggregate: a value that becomes the best so
  // far is kept as a copy.
  [[nodiscard]] bool add_copy(const core::DatomValue& value) noexcept { return take(value, true); }

  // As add_copy, for a long given by its slot (see db::scalar_slot): the least or greatest of
  // longs is found by comparing slots, and built once, for result().
  [[nodiscard]] bool add_long_slot(std::uint64_t slot) noexcept {
    // Inline while the best so far is a slot, as it stays for a column of longs.
    if (!slot_best_) return first_long_slot(slot);
    ++count_;
    if (op_ == Op::Min ? slot < best_slot_ : slot > best_slot_) best_slot_ = slot;
    return true;
  }

  // True for count, which never reads the values it is given.
  [[nodiscard]] bool counts_only() const noexcept { return op_ == Op::Count; }

  // What apply_aggregate answers for the values added, in any order. REQUIRES: at least one
  // value was added and every add answered true.
  [[nodiscard]] AggregateResult result() const;

 private:
  enum class Op : std::uint8_t { Count, Min, Max, Sum };

  explicit RunningAggregate(Op op) noexcept : op_(op) {}

  [[nodiscard]] bool take(const core::DatomValue& value, bool copy) noexcept;
  // add_long_slot while no best slot is kept.
  [[nodiscard]] bool first_long_slot(std::uint64_t slot) noexcept;
  [[nodiscard]] const core::DatomValue* best() const noexcept {
    return owns_best_ ? &kept_ : best_;
  }
  void keep(const core::DatomValue& value, bool copy) noexcept;

  Op op_;
  std::uint64_t count_ = 0;
  // min and max: the best value so far.
  const core::DatomValue* best_ = nullptr;
  // Or, once a copied value won, that value: held here, so that the aggregate can move.
  core::DatomValue kept_;
  bool owns_best_ = false;
  // Or, while every value came by add_long_slot, the slot of the best long.
  std::uint64_t best_slot_ = 0;
  bool slot_best_ = false;
  // sum: the total of the positive longs and the magnitude of the total of the negative ones;
  // every partial sum, in whatever order, lies between the two.
  std::uint64_t up_ = 0;
  std::uint64_t down_ = 0;
};

}  // namespace tavoro::query
