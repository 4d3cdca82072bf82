// Batched lookups of one attribute's values for many entities: the runs of (e, a) or (e, a, v)
// found by one forward walk of the attribute's AEVT entries instead of one search per entity.
// Within an entity, AEVT orders an attribute's entries as EAVT does (by value, then tx and the
// added flag), so a run holds exactly the entries of the EAVT range of (e, a[, v]), in its order.
#pragma once

#include <algorithm>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "tavoro/core/datom_value.hpp"
#include "tavoro/core/entity_id.hpp"
#include "tavoro/db/db.hpp"
#include "tavoro/db/index_access.hpp"
#include "tavoro/db/index_entry.hpp"

namespace tavoro::query {

class EntityRuns {
 public:
  // The runs of `attribute` in the value's view; with `value`, only entries holding it (compared
  // as the index compares: variant first).
  EntityRuns(const db::Db& db, core::EntityId attribute, const core::DatomValue* value);

  // The run of `entity`. Entities must come in ascending order, repeats allowed. The span lives
  // as long as this object and the database value.
  [[gnu::always_inline]] std::span<const db::IndexEntry> run(core::EntityId entity) {
    if (entity == last_ && asked_) return run_;
    asked_ = true;
    last_ = entity;
    // The range holds the attribute's entries only, so the entity and the value decide. The
    // part of the current leaf the cursor has not passed is held as two pointers; a run within
    // it is handed out where it lies.
    const db::IndexEntry* at = at_;
    if (at == end_ || end_[-1].e() < entity) return beyond(entity);
    if (at->e() < entity) at = first_at_or_above(at, entity);
    const db::IndexEntry* past = at;
    while (past != end_ && past->e() == entity)
      ++past;
    if (past == end_ && more_) return beyond(entity);
    at_ = past;
    run_ = of_value({at, past});
    return run_;
  }

 private:
  // run(entity) when the run may begin or go on past the current leaf: found by the range
  // itself, and copied when it spans leaves, to be handed out whole.
  std::span<const db::IndexEntry> beyond(core::EntityId entity);
  // The run of `entity` from where the range stands. REQUIRES: the range is at or before it.
  std::span<const db::IndexEntry> from_range(core::EntityId entity);
  // The first entry from `at` on whose entity is at or above `entity`, found by a short walk,
  // as ascending entities lie mostly just past the cursor, else by a search of the rest of the
  // part. REQUIRES: at->e() < entity <= end_[-1].e().
  [[nodiscard]] const db::IndexEntry* first_at_or_above(const db::IndexEntry* at,
                                                        core::EntityId entity) const noexcept {
    constexpr int kWalk = 8;
    for (int i = 0; i < kWalk; ++i) {
      if ((++at)->e() >= entity) return at;
    }
    return std::partition_point(at, end_,
                                [&](const db::IndexEntry& entry) { return entry.e() < entity; });
  }
  // The part of `entries` (one entity's, in index order) that holds the value, if one is given.
  [[nodiscard]] std::span<const db::IndexEntry> of_value(
      std::span<const db::IndexEntry> entries) const noexcept {
    return value_ ? holding_value(entries) : entries;
  }
  [[nodiscard]] std::span<const db::IndexEntry> holding_value(
      std::span<const db::IndexEntry> entries) const noexcept;

  db::EntryRange range_;
  // The rest of the range's part in its current leaf that the runs handed out have not passed
  // (the range itself stands in the same leaf, at this cursor or before it), and whether the
  // range goes on past that leaf.
  const db::IndexEntry* at_ = nullptr;
  const db::IndexEntry* end_ = nullptr;
  bool more_ = false;
  std::optional<db::ValueKey> value_;
  std::span<const db::IndexEntry> run_;
  core::EntityId last_{};
  bool asked_ = false;
  // Runs that go on past a leaf, copied; a deque keeps earlier copies in place.
  std::deque<std::vector<db::IndexEntry>> spilled_;
};

}  // namespace tavoro::query
