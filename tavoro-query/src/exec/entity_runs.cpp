#include "exec/entity_runs.hpp"

#include <algorithm>

namespace tavoro::query {

using core::EntityId;
using core::IndexKind;

EntityRuns::EntityRuns(const db::Db& db, EntityId attribute, const core::DatomValue* value)
    : range_(db::attribute_entries(db, IndexKind::Aevt, attribute)) {
  if (value != nullptr) value_.emplace(*value);
}

std::span<const db::IndexEntry> EntityRuns::spill(EntityId entity) {
  std::vector<db::IndexEntry>& copy = spilled_.emplace_back();
  for (; range_.valid() && range_.entry().e() == entity; range_.next())
    copy.push_back(range_.entry());
  run_ = of_value(copy);
  return run_;
}

std::span<const db::IndexEntry> EntityRuns::holding_value(
    std::span<const db::IndexEntry> entries) const noexcept {
  const auto first = std::ranges::partition_point(
      entries, [&](const db::IndexEntry& entry) { return value_->cmp(entry) < 0; });
  const auto last = std::ranges::partition_point(
      first, entries.end(), [&](const db::IndexEntry& entry) { return value_->cmp(entry) <= 0; });
  return {first, last};
}

}  // namespace tavoro::query
