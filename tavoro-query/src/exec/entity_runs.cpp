/*
 * Finds, for one attribute, the run of AEVT entries belonging to a requested entity. The cursor
 * from at_ to end_ covers just the current leaf, so beyond first syncs the range to it, seeks,
 * lets from_range cut the run, then reloads the cursor. A run is a view into its leaf unless it
 * crosses into the next, when it is copied into spilled_.
 */
#include "exec/entity_runs.hpp"

#include <algorithm>

namespace tavoro::query {

using core::EntityId;
using core::IndexKind;

EntityRuns::EntityRuns(const db::Db& db, EntityId attribute, const core::DatomValue* value)
    : range_(db::attribute_entries(db, IndexKind::Aevt, attribute)) {
  if (value != nullptr) value_.emplace(*value);
  const std::span<const db::IndexEntry> rest = range_.rest_in_leaf();
  at_ = rest.data();
  end_ = rest.data() + rest.size();
  more_ = range_.continues_past_leaf();
}

std::span<const db::IndexEntry> EntityRuns::beyond(EntityId entity) {
  // The range is brought to the cursor first, then to the entity.
  if (range_.valid()) range_.skip(static_cast<std::size_t>(at_ - range_.rest_in_leaf().data()));
  range_.seek_entity(entity);
  run_ = from_range(entity);
  // from_range has moved the range past the run, perhaps into another leaf, so the old pointers no
  // longer match it.
  const std::span<const db::IndexEntry> rest = range_.rest_in_leaf();
  at_ = rest.data();
  end_ = rest.data() + rest.size();
  more_ = range_.continues_past_leaf();
  return run_;
}

std::span<const db::IndexEntry> EntityRuns::from_range(EntityId entity) {
  const std::span<const db::IndexEntry> rest = range_.rest_in_leaf();
  if (rest.empty()) return rest;
  std::size_t n = 0;
  while (n < rest.size() && rest[n].e() == entity)
    ++n;
  // The run ends inside this leaf: for entity 7 over entries of 7, 7, 9, n is 2 and the range
  // stops at 9.
  if (n < rest.size() || !range_.continues_past_leaf()) {
    range_.skip(n);
    return of_value(rest.first(n));
  }
  // Most runs that reach their leaf's end end with it: those are handed out where they lie.
  range_.skip(n);
  if (!range_.valid() || range_.entry().e() != entity) return of_value(rest);
  std::vector<db::IndexEntry>& copy = spilled_.emplace_back(rest.begin(), rest.end());
  for (; range_.valid() && range_.entry().e() == entity; range_.next())
    copy.push_back(range_.entry());
  // The span is taken once the copy is full, since push_back may reallocate.
  return of_value(copy);
}

// Dereferences value_, so a value must have been given at construction.
std::span<const db::IndexEntry> EntityRuns::holding_value(
    std::span<const db::IndexEntry> entries) const noexcept {
  const auto first = std::ranges::partition_point(
      entries, [&](const db::IndexEntry& entry) { return value_->cmp(entry) < 0; });
  const auto last = std::ranges::partition_point(
      first, entries.end(), [&](const db::IndexEntry& entry) { return value_->cmp(entry) <= 0; });
  return {first, last};
}

}  // namespace tavoro::query
