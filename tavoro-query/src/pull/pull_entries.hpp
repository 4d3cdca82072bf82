// The pieces of one pulled entity's map: its facts, the entries its pattern asks for, and the
// values of an entry that still need a nested pull. The walk in pull.cpp strings them together
// on an explicit stack.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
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

// One presented datom value of an entity, in EAVT order: the entry itself when its value shows
// as stored, else the value the reader sees. Plain pointers, so that gathering and dropping the
// facts of each entity costs nothing per fact.
struct Fact {
  core::EntityId attribute;
  // Exactly one of the two is set.
  const db::IndexEntry* stored = nullptr;
  const core::DatomValue* presented = nullptr;

  [[nodiscard]] core::DatomKind kind() const noexcept {
    return stored ? stored->kind() : presented->kind();
  }
  // REQUIRES: kind() is Ref.
  [[nodiscard]] core::EntityId ref() const {
    return stored ? core::EntityId{stored->slot()} : presented->as_ref();
  }
};

// The entities whose maps are being built along the current chain of nested maps. Chains are
// mostly a few entities long: those are searched in place, and only a long recursion moves them
// into a hash set, so that joining and leaving the path allocates nothing per entity.
class PullPath {
 public:
  [[nodiscard]] bool contains(std::uint64_t entity) const noexcept {
    if (spilled_) return long_.contains(entity);
    return std::find(short_.begin(), short_.end(), entity) != short_.end();
  }
  // Adds `entity`; false when it was on the path already.
  bool insert(std::uint64_t entity);
  void erase(std::uint64_t entity) noexcept;
  void clear() noexcept;

 private:
  // Beyond this many, a search in place costs more than hashing.
  static constexpr std::size_t kInPlace = 32;
  std::vector<std::uint64_t> short_;
  std::unordered_set<std::uint64_t> long_;
  bool spilled_ = false;
};

// How an attribute's values show, from its schema record (an attribute without one shows its
// values as they are, as a cardinality-many attribute).
struct AttributeTraits {
  bool is_ref = false;
  bool many = true;
  bool component = false;
};

[[nodiscard]] AttributeTraits attribute_traits(const db::Db& db, core::EntityId attribute);

// What the walk needs of one pattern, worked out once for all the entities pulled with it.
struct PatternPlan {
  // Holds the pattern, so that no other pattern can take its address while the plan is kept.
  PatternRef pattern;
  // The ranks of the pattern's entry keys (spec i at i, the :db/id key last), equal keys sharing
  // one; every map the pattern builds orders its entries by these small integers. Empty for a
  // pattern with a wildcard, whose keys are not known in advance.
  std::vector<std::uint32_t> key_ranks;
  // The traits of each spec's attribute.
  std::vector<AttributeTraits> traits;
  // The attributes the pattern's Forward specs name, ascending, each once.
  std::vector<core::EntityId> forward;
  // Those of them through whose references a spec pulls nested maps, ascending, each once.
  std::vector<core::EntityId> nesting;

  [[nodiscard]] bool names_forward(core::EntityId attribute) const noexcept {
    return std::binary_search(forward.begin(), forward.end(), attribute);
  }
  [[nodiscard]] bool nests_through(core::EntityId attribute) const noexcept {
    return std::ranges::find(nesting, attribute) != nesting.end();
  }
};

// The plans of the patterns a walk meets, found by the pattern's address.
class PatternPlans {
 public:
  PatternPlans(const db::Db& db, core::EdnValue db_id_key)
      : db_(db), db_id_key_(std::move(db_id_key)) {}
  // The plan of `pattern`, made on first need; it stays at its address until clear_some.
  const PatternPlan& of(const PatternRef& pattern);
  // Drops every plan when many are kept: a counted recursion lowers its pattern afresh for each
  // entity, and the plans of those copies are dropped between entities rather than kept for the
  // whole query. REQUIRES: no plan is in use.
  void clear_some();

 private:
  static constexpr std::size_t kKeptPlans = 64;
  const db::Db& db_;
  core::EdnValue db_id_key_;
  std::unordered_map<const PullPattern*, PatternPlan> plans_;
};

// The texts of stored values shown so far, by the address of their bytes: values that share one
// text in the database (a name many entities hold) share one text in the pulled maps too, made
// and copied once.
class ShownTexts {
 public:
  explicit ShownTexts(core::EdnBlockBuilder& block) : block_(block) {}
  // A Str of `text` lent by the block. REQUIRES: the bytes of `text` stay in place for as long
  // as the block lives (those of a value the database holds do).
  [[nodiscard]] core::EdnValue str(std::string_view text);

 private:
  struct Slot {
    const char* data = nullptr;
    std::size_t size = 0;
    core::EdnValue value;
  };
  core::EdnBlockBuilder& block_;
  // A text's slot is picked by a hash of its address; a text met again in another's slot is
  // made afresh and takes the slot over.
  std::array<Slot, 256> slots_{};
};

// One value of an entry: ready to show, or an entity still to pull with `plan`'s pattern
// (joining the path while it is built when `joins_path`).
struct PendingValue {
  core::EdnValue ready;
  const PatternPlan* plan = nullptr;
  core::EntityId entity;
  bool joins_path = false;
};

// A map entry whose values are shown one by one; `single` entries take the first shown value,
// the others a vector of all of them. An entry none of whose values pulls a nested map is shown
// at once: it has no `values`, and `shown` holds them all.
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
  // dropped together. It lends them: every value of the walk is valid while the walk lives, and
  // only the finished map is handed out as a value of its own.
  core::EdnBlockBuilder& block;
  PatternPlans& plans;
  ShownTexts& texts;
};

// The functions below fill buffers the caller passes in and keeps from one entity to the next,
// so that pulling many entities allocates little beyond the values of their maps.

// The entity's facts, into `facts`, the values they present held in `presented`: one EAVT prefix
// scan, each value presented to the reader.
// Fails at the first value the reader may not read, whatever the pattern names. When every value
// shows as stored (nothing can fail) and the pattern has no wildcard, only the facts of
// attributes the pattern names are kept: no other fact could be shown.
[[nodiscard]] std::expected<void, QueryEngineError> entity_facts(
    const PullScope& scope, core::EntityId entity, const PatternPlan& plan,
    std::vector<Fact>& facts, std::vector<core::DatomValue>& presented);

// The attributes that a wildcard adds, into `out`: each distinct attribute of `facts`, ascending,
// that has an ident and no Forward spec of its own in the plan's pattern.
void wildcard_attributes(const PullScope& scope, const PatternPlan& plan,
                         const std::vector<Fact>& facts, std::vector<core::EntityId>& out);

// The entry of a Forward attribute, into `entry`: `spec` null for an attribute the wildcard adds
// (no options). False (and `entry` unspecified) when there is no value and no default.
[[nodiscard]] bool forward_entry(const PullScope& scope, const PatternPlan& plan,
                                 const std::vector<Fact>& facts, core::EntityId attribute,
                                 const AttributeTraits& traits, const PullSpec* spec,
                                 PendingEntry& entry);

// The entry of a Reverse spec on `entity`, as forward_entry gives it. Fails when a referrer meets
// a recursion nesting.
[[nodiscard]] std::expected<bool, QueryEngineError> reverse_entry(const PullScope& scope,
                                                                  core::EntityId entity,
                                                                  const PullSpec& spec,
                                                                  const AttributeTraits& traits,
                                                                  PendingEntry& entry);

// The entry of spec `spec_index` of the plan's pattern on `entity`, whose facts are `facts`, as
// forward_entry gives it.
[[nodiscard]] std::expected<bool, QueryEngineError> pull_attribute(
    const PullScope& scope, const PatternPlan& plan, core::EntityId entity,
    const std::vector<Fact>& facts, std::size_t spec_index, PendingEntry& entry);

enum class LookAhead { Entries, NestedPlaces, NestedEntries };

// Starts loading, ahead of the walk, the memory the entities of `values` will need once their
// maps are built: the first entries of what value `at` will pull a nested map of, and where the
// directory keeps those of value `at + 1`. Only a hint: nothing observable changes.
void look_ahead(const PullScope& scope, const std::vector<PendingValue>& values, std::size_t at);
// One stage of loading ahead for an entity to be pulled with the plan's pattern: its first entries,
// then where the directory keeps those of the entities it will pull nested maps of, then their
// first entries. Each stage reads what the one before it loaded.
void look_ahead(const PullScope& scope, const PatternPlan& plan, core::EntityId entity,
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
