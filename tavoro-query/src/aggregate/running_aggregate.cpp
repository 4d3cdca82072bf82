#include "aggregate/running_aggregate.hpp"

#include <limits>

#include "tavoro/db/index_entry.hpp"

namespace tavoro::query {

using core::DatomKind;
using core::DatomValue;

namespace {

constexpr std::uint64_t kLongMax = std::numeric_limits<std::int64_t>::max();

// Kinds whose values compare with each other exactly as the total order of typed values has
// them, never fail to compare, and compare equal only when identical. Doubles are left out (their
// comparison is not bitwise equality), refs count only below 2^63 (see add).
bool compares_as_stored(DatomKind kind) noexcept {
  switch (kind) {
    case DatomKind::Bool:
    case DatomKind::Long:
    case DatomKind::Instant:
    case DatomKind::Uuid:
    case DatomKind::Keyword:
    case DatomKind::Str:
    case DatomKind::Bytes:
    case DatomKind::Ref:
      return true;
    case DatomKind::Double:
    case DatomKind::Sealed:
      break;
  }
  return false;
}

}  // namespace

std::optional<RunningAggregate> RunningAggregate::of(std::string_view name,
                                                     std::optional<std::int64_t> count) {
  if (count) return std::nullopt;
  if (name == "count") return RunningAggregate(Op::Count);
  if (name == "min") return RunningAggregate(Op::Min);
  if (name == "max") return RunningAggregate(Op::Max);
  if (name == "sum") return RunningAggregate(Op::Sum);
  return std::nullopt;
}

bool RunningAggregate::take(const DatomValue& value, bool copy) noexcept {
  ++count_;
  switch (op_) {
    case Op::Count:
      return true;
    case Op::Sum: {
      if (!value.is(DatomKind::Long)) return false;
      const std::int64_t n = value.as_long();
      if (n >= 0) {
        up_ += static_cast<std::uint64_t>(n);
        return up_ <= kLongMax;
      }
      // Both the total and the magnitude may be 2^63, whose sum would wrap to 0: compare first.
      const std::uint64_t magnitude = static_cast<std::uint64_t>(-(n + 1)) + 1;
      if (magnitude > kLongMax + 1 - down_) return false;
      down_ += magnitude;
      return true;
    }
    case Op::Min:
    case Op::Max:
      break;
  }
  if (slot_best_) {
    // A value of another form follows longs given by slot: the best long is built now.
    kept_ = db::scalar_from_slot(DatomKind::Long, best_slot_);
    owns_best_ = true;
    slot_best_ = false;
  }
  if (!compares_as_stored(value.kind())) return false;
  if (value.is(DatomKind::Ref) && value.as_ref().value > kLongMax) return false;
  const DatomValue* best_so_far = best();
  if (best_so_far == nullptr) {
    keep(value, copy);
    return true;
  }
  if (best_so_far->kind() != value.kind()) return false;
  const auto order = core::datom_value_cmp(value, *best_so_far);
  if (op_ == Op::Min ? order < 0 : order > 0) keep(value, copy);
  return true;
}

bool RunningAggregate::first_long_slot(std::uint64_t slot) noexcept {
  const bool extreme = op_ == Op::Min || op_ == Op::Max;
  if (!extreme || best() != nullptr) return take(db::scalar_from_slot(DatomKind::Long, slot), true);
  // Slots of longs order as the longs do, so the best one is found by comparing slots.
  ++count_;
  best_slot_ = slot;
  slot_best_ = true;
  return true;
}

void RunningAggregate::keep(const DatomValue& value, bool copy) noexcept {
  owns_best_ = copy;
  if (copy) {
    kept_ = value;
  } else {
    best_ = &value;
  }
}

AggregateResult RunningAggregate::result() const {
  switch (op_) {
    case Op::Count:
      return AggregateResult::scalar(DatomValue::long_value(static_cast<std::int64_t>(count_)));
    case Op::Sum: {
      // Both totals fit (add saw to it), so their difference does too.
      const std::int64_t negative = down_ == 0 ? 0 : -static_cast<std::int64_t>(down_ - 1) - 1;
      return AggregateResult::scalar(
          DatomValue::long_value(static_cast<std::int64_t>(up_) + negative));
    }
    case Op::Min:
    case Op::Max:
      break;
  }
  if (slot_best_) return AggregateResult::scalar(db::scalar_from_slot(DatomKind::Long, best_slot_));
  return AggregateResult::scalar(*best());
}

}  // namespace tavoro::query
