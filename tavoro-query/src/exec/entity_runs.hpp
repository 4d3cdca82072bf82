// Batched lookups of one attribute's values for many entities: the runs of (e, a) or (e, a, v)
// found by one forward walk of the attribute's AEVT entries instead of one search per entity.
// Within an entity, AEVT orders an attribute's entries as EAVT does (by value, then tx and the
// added flag), so a run holds exactly the entries of the EAVT range of (e, a[, v]), in its order.
#pragma once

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

  // The run of `entity`. Entities must come in ascending order, repeats allowed; the span lives
  // until the next call.
  std::span<const db::IndexEntry> run(core::EntityId entity);

 private:
  db::EntryRange range_;
  db::IndexProbe probe_;
  std::vector<db::IndexEntry> run_;
  std::optional<core::EntityId> last_;
};

}  // namespace tavoro::query
