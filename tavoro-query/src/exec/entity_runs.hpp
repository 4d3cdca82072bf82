// Batched lookups of one attribute's values for many entities: the runs of (e, a) or (e, a, v)
// found by one forward walk of the attribute's AEVT entries instead of one search per entity.
// Within an entity, AEVT orders an attribute's entries as EAVT does (by value, then tx and the
// added flag), so a run holds exactly the entries of the EAVT range of (e, a[, v]), in its order.
#pragma once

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
    if (last_ == entity) return run_;
    last_ = entity;
    range_.seek_entity(entity);
    // The range holds the attribute's entries only, so the entity and the value decide. A run
    // within one leaf is handed out where it lies.
    const std::span<const db::IndexEntry> rest = range_.rest_in_leaf();
    std::size_t n = 0;
    while (n < rest.size() && rest[n].e() == entity)
      ++n;
    if (n < rest.size()) {
      const std::span<const db::IndexEntry> run = of_value(rest.first(n));
      run_ = run;
      // The next entity asked for lies at or past the one after the run: start there.
      for (std::size_t i = 0; i < n; ++i)
        range_.next();
      return run;
    }
    if (!range_.continues_past_leaf()) {
      run_ = of_value(rest);
      return run_;
    }
    return spill(entity);
  }

 private:
  // The run of `entity` when it may go on past the current leaf: copied when it does, to be
  // handed out whole.
  std::span<const db::IndexEntry> spill(core::EntityId entity);
  // The part of `entries` (one entity's, in index order) that holds the value, if one is given.
  [[nodiscard]] std::span<const db::IndexEntry> of_value(
      std::span<const db::IndexEntry> entries) const noexcept {
    return value_ ? holding_value(entries) : entries;
  }
  [[nodiscard]] std::span<const db::IndexEntry> holding_value(
      std::span<const db::IndexEntry> entries) const noexcept;

  db::EntryRange range_;
  std::optional<db::ValueKey> value_;
  std::span<const db::IndexEntry> run_;
  std::optional<core::EntityId> last_;
  // Runs that go on past a leaf, copied; a deque keeps earlier copies in place.
  std::deque<std::vector<db::IndexEntry>> spilled_;
};

}  // namespace tavoro::query
