// Reading a database value through its indexes and statistics.
//
// The indexes and statistics of a value are built on first need for its effective view, once,
// whichever thread asks first (others wait for it), and shared by every value with the same
// effective view. Built structures are immutable.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "tavoro/core/datom_value.hpp"
#include "tavoro/core/index_key.hpp"
#include "tavoro/db/db.hpp"
#include "tavoro/db/index_set.hpp"
#include "tavoro/db/planner_stats.hpp"

namespace tavoro::db {

// The value's index set, built first when unbuilt. The reference lives as long as any value
// sharing it.
[[nodiscard]] const IndexSet& db_indexes(const Db& db);
// True when the index set is built (it never goes back to unbuilt).
[[nodiscard]] bool indexes_built(const Db& db);

// A cursor over the entries of index `kind` at or above `prefix`, ascending, each a key and a
// shared datom. It does not stop at the end of the prefix range: callers stop at the first key
// that does not begin with the prefix. The cursor keeps the index version it walks.
[[nodiscard]] IndexCursor scan_index_prefix(const Db& db, core::IndexKind kind,
                                            std::string_view prefix);

// True when the attribute exists in the schema with `indexed` or `unique` set.
[[nodiscard]] bool is_avet_indexed(const Schema& schema, core::EntityId attribute);

// The entity whose attribute holds value: through AVET when the attribute is indexed, else by
// walking the attribute's datoms in entity order. Uniqueness is not checked: the smallest
// matching entity wins.
[[nodiscard]] std::optional<core::EntityId> resolve_lookup_ref(const Db& db,
                                                               core::EntityId attribute,
                                                               const core::DatomValue& value);

// The values of (entity, attribute) in the value's view, in EAVT order, as stored (sealed
// values stay sealed).
[[nodiscard]] std::vector<core::DatomValue> entity_attribute_values(const Db& db,
                                                                    core::EntityId entity,
                                                                    core::EntityId attribute);

// The value's planner statistics, building indexes and statistics first when unbuilt. The
// reference lives as long as any value sharing it.
[[nodiscard]] const PlannerStats& planner_stats(const Db& db);

struct DbStats {
  std::uint64_t datoms = 0;
  std::uint64_t entities = 0;
  std::uint64_t attributes = 0;

  friend bool operator==(const DbStats&, const DbStats&) = default;
};
// (total_datoms, entity_count, number of attributes) of planner_stats.
[[nodiscard]] DbStats db_stats(const Db& db);

}  // namespace tavoro::db
