// The four sorted indexes of a database value, built from its recorded datoms for one view.
//
// Each index maps key bytes (compared as unsigned byte strings) to a shared datom. Views other
// than History use current-style keys: the three components of the index's order without the
// tx tail, so each (e, a, v) has at most one entry. History uses full index keys, so every
// assertion and retraction has its own entry.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "tavoro/core/datom.hpp"
#include "tavoro/core/index_key.hpp"
#include "tavoro/db/persistent_map.hpp"
#include "tavoro/db/persistent_vector.hpp"
#include "tavoro/db/view.hpp"

namespace tavoro::db {

using SharedDatom = std::shared_ptr<const core::Datom>;
using IndexMap = PersistentMap<SharedDatom>;
using IndexCursor = IndexMap::Cursor;
using RecordedDatoms = PersistentVector<SharedDatom>;

struct IndexSet {
  std::array<IndexMap, core::kIndexKindCount> maps;

  [[nodiscard]] const IndexMap& of(core::IndexKind kind) const {
    return maps[static_cast<std::size_t>(kind)];
  }
  [[nodiscard]] IndexMap& of(core::IndexKind kind) { return maps[static_cast<std::size_t>(kind)]; }
};

// What the schema says about one attribute, as far as the indexes care.
struct AttrIndexing {
  bool avet = false;        // indexed or unique: its datoms go into AVET
  bool no_history = false;  // left out of the History view
};
// The indexing of an attribute id; an attribute missing from the schema has neither flag.
using AttrIndexingFn = std::function<AttrIndexing(core::EntityId)>;

// Appends the current-style key of datom for kind (the full index key without its tx tail).
void append_current_key(core::IndexKind kind, const core::Datom& datom, std::string& out);

// The index set of `recorded` under `view`. Walks the log once and bulk-loads each index from
// sorted keys, so the cost is that of sorting the keys.
[[nodiscard]] IndexSet build_index_set(const RecordedDatoms& recorded, const View& view,
                                       const AttrIndexingFn& attrs);

// Applies the datoms of one transaction, in order, to a current-style index set: assertions
// insert (replacing an entry of the same key), retractions remove their key. The maps of other
// values sharing structure with `set` are unaffected.
void upkeep_index_set(IndexSet& set, std::span<const SharedDatom> datoms,
                      const AttrIndexingFn& attrs);

}  // namespace tavoro::db
