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
  // Most such runs end with their leaf: those are handed out where they lie.
  const std::span<const db::IndexEntry> head = range_.rest_in_leaf();
  for (std::size_t i = 0; i < head.size(); ++i)
    range_.next();
  if (!range_.valid() || range_.entry().e() != entity) {
    run_ = of_value(head);
    return run_;
  }
  std::vector<db::IndexEntry>& copy = spilled_.emplace_back(head.begin(), head.end());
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
