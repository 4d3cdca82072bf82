// The pieces of one pulled entity's map: its facts, the entries its pattern asks for, and the
// values of an entry that still need a nested pull. The walk in pull.cpp strings them together
// on an explicit stack.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

#include "tavoro/core/datom_value.hpp"
#include "tavoro/core/edn.hpp"
#include "tavoro/core/edn_block_builder.hpp"
#include "tavoro/db/db.hpp"
#include "tavoro/db/index_access.hpp"
#include "tavoro/query/exec/protection_view.hpp"
#include "tavoro/query/pull/pull_pattern.hpp"
#include "tavoro/query/query_error.hpp"

namespace tavoro::query::pulling {

using PatternRef = std::shared_ptr<const PullPattern>;

// One presented datom value of an entity, in EAVT order.
struct Fact {
  core::EntityId attribute;
  core::DatomValue value;
};

// The entities whose maps are being built along the current chain of nested maps.
using PullPath = std::unordered_set<std::uint64_t>;

// One value of an entry: ready to show, or an entity still to pull with `pattern` (joining the
// path while it is built when `joins_path`).
struct PendingValue {
  core::EdnValue ready;
  PatternRef pattern;
  core::EntityId entity;
  bool joins_path = false;
};

// A map entry whose values are shown one by one; `single` entries take the first shown value,
// the others a vector of all of them.
struct PendingEntry {
  core::EdnValue key;
  bool single = false;
  std::vector<PendingValue> values;
  std::vector<core::EdnValue> shown;
};

// The read-only surroundings of one pull.
struct PullScope {
  const db::Db& db;
  // The value's indexes, for looking up the facts of many entities.
  const db::IndexReader& reader;
  const ProtectionView& view;
  const PullPath& path;
  // The key :db/id, built once per pull.
  core::EdnValue db_id_key;
  // The block the walk's maps, vectors and texts are built in: a result's values are made and
  // dropped together.
  core::EdnBlockBuilder& block;
};

// The functions below fill buffers the caller passes in and keeps from one entity to the next,
// so that pulling many entities allocates little beyond the values of their maps.

// The entity's facts, into `facts`: one EAVT prefix scan, each value presented to the reader.
// Fails at the first value the reader may not read, whatever the pattern names. When every value
// shows as stored (nothing can fail) and `pattern` has no wildcard, only the facts of attributes
// the pattern names are kept: no other fact could be shown.
[[nodiscard]] std::expected<void, QueryEngineError> entity_facts(const PullScope& scope,
                                                                 core::EntityId entity,
                                                                 const PullPattern& pattern,
                                                                 std::vector<Fact>& facts);

// The attributes that a wildcard adds, into `out`: each distinct attribute of `facts`, ascending,
// that has an ident and no Forward spec of its own in `pattern`.
void wildcard_attributes(const PullScope& scope, const PullPattern& pattern,
                         const std::vector<Fact>& facts, std::vector<core::EntityId>& out);

// The entry of a Forward attribute, into `entry`: `spec` null for an attribute the wildcard adds
// (no options). False (and `entry` unspecified) when there is no value and no default.
[[nodiscard]] bool forward_entry(const PullScope& scope, const PatternRef& pattern,
                                 const std::vector<Fact>& facts, core::EntityId attribute,
                                 const PullSpec* spec, PendingEntry& entry);

// The entry of a Reverse spec on `entity`, as forward_entry gives it. Fails when a referrer meets
// a recursion nesting.
[[nodiscard]] std::expected<bool, QueryEngineError> reverse_entry(const PullScope& scope,
                                                                  core::EntityId entity,
                                                                  const PullSpec& spec,
                                                                  PendingEntry& entry);

// The entry of one spec of `pattern` on `entity`, whose facts are `facts`, as forward_entry
// gives it.
[[nodiscard]] std::expected<bool, QueryEngineError> pull_attribute(
    const PullScope& scope, const PatternRef& pattern, core::EntityId entity,
    const std::vector<Fact>& facts, const PullSpec& spec, PendingEntry& entry);

enum class LookAhead { Entries, NestedPlaces, NestedEntries };

// Starts loading, ahead of the walk, the memory the entities of `values` will need once their
// maps are built: the first entries of what value `at` will pull a nested map of, and where the
// directory keeps those of value `at + 1`. Only a hint: nothing observable changes.
void look_ahead(const PullScope& scope, const std::vector<PendingValue>& values, std::size_t at);
// One stage of loading ahead for an entity to be pulled with `pattern`: its first entries, then
// where the directory keeps those of the entities it will pull nested maps of, then their first
// entries. Each stage reads what the one before it loaded.
void look_ahead(const PullScope& scope, const PullPattern& pattern, core::EntityId entity,
                LookAhead stage);

// The :db/id map of an entity; ids beyond the long range show as the largest long.
[[nodiscard]] core::EdnValue id_map(const PullScope& scope, core::EntityId entity);
[[nodiscard]] core::EdnValue id_value(core::EntityId entity);

// The entity's map from its entries in insertion order: sorted by key, the first inserted of
// equal keys kept; Nil when there is none. `entries` is left empty.
[[nodiscard]] core::EdnValue finish_entity(const PullScope& scope,
                                           std::vector<core::EdnEntry>& entries);
// The entry from its shown values; `entry` is left empty.
[[nodiscard]] core::EdnEntry finish_entry(const PullScope& scope, PendingEntry& entry);

}  // namespace tavoro::query::pulling
