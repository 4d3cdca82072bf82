// Fast read access to the indexes of a database value: ranges of fixed-width entries.
//
// A range is the run of one index's entries whose leading components equal a prefix (see
// IndexProbe). It walks forward entry by entry, and seeks forward to a later key of the run,
// which serves batched lookups in sorted order and merge joins. Entries compare as integers;
// values go through ValueKey, which prepares a typed value once for many comparisons.
//
// A range holds the index version it walks, so it stays valid (and keeps yielding that version)
// while newer values are made. Ranges are not shared between threads; versions are.
#pragma once

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "tavoro/core/datom.hpp"
#include "tavoro/core/datom_value.hpp"
#include "tavoro/core/index_key.hpp"
#include "tavoro/db/db.hpp"
#include "tavoro/db/entry_tree.hpp"
#include "tavoro/db/index_entry.hpp"

namespace tavoro::db {

// A typed value prepared for comparing with entries: its variant and slot, and the value itself
// when the variant is referenced.
class ValueKey {
 public:
  explicit ValueKey(core::DatomValue value);

  [[nodiscard]] core::DatomKind kind() const noexcept { return kind_; }
  // The slot entries of this value hold. REQUIRES: !is_referenced_kind(kind()).
  [[nodiscard]] std::uint64_t slot() const noexcept { return slot_; }
  [[nodiscard]] const core::DatomValue& value() const noexcept { return value_; }

  // The order of the entry's value against this value.
  [[nodiscard]] std::strong_ordering cmp(const IndexEntry& entry) const noexcept {
    if (entry.kind() != kind_) return entry.kind() <=> kind_;
    if (!entry.referenced()) return entry.slot() <=> slot_;
    return core::datom_value_cmp(entry.held_value(), value_);
  }
  [[nodiscard]] bool matches(const IndexEntry& entry) const noexcept { return cmp(entry) == 0; }

 private:
  core::DatomValue value_;
  std::uint64_t slot_ = 0;
  core::DatomKind kind_ = core::DatomKind::Bool;
};

// The leading components of keys of one index. Only the components that lead the index's order
// count, up to the first one not given (as with index key prefixes): e and a for EAVT; a and e
// for AEVT; a and v for AVET; v and a for VAET, then the last component of the order.
struct IndexProbe {
  std::optional<core::EntityId> e;
  std::optional<core::EntityId> a;
  std::optional<ValueKey> v;
};

// The order of an entry's leading components against a probe: equal when the entry begins with
// the probe's given components.
[[nodiscard]] std::strong_ordering probe_cmp(core::IndexKind kind, const IndexEntry& entry,
                                             const IndexProbe& probe) noexcept;

// The run of entries of one index that begin with a prefix, ascending.
class EntryRange;
[[nodiscard]] EntryRange entity_entries(const Db& db, core::EntityId entity);
[[nodiscard]] EntryRange attribute_entries(const Db& db, core::IndexKind kind,
                                           core::EntityId attribute);

class EntryRange {
 public:
  EntryRange() = default;
  EntryRange(core::IndexKind kind, IndexProbe prefix, EntryTree::Cursor at);

  // True while at an entry of the run.
  [[nodiscard]] bool valid() const noexcept { return valid_; }
  // REQUIRES: valid().
  [[nodiscard]] const IndexEntry& entry() const noexcept { return *at_; }
  void next() {
    if (++at_ == end_) next_leaf();
  }
  // Moves `n` entries forward within the current leaf, into the next leaf when that reaches the
  // end of the run's part in this one: as many calls of next(), without a check for each.
  // REQUIRES: n <= rest_in_leaf().size().
  void skip(std::size_t n) {
    at_ += n;
    if (at_ == end_) next_leaf();
  }
  // The rest of the run within the current leaf, from the current entry on (empty when not
  // valid). The entries live as long as the index version the range walks.
  [[nodiscard]] std::span<const IndexEntry> rest_in_leaf() const noexcept {
    return valid_ ? std::span<const IndexEntry>(at_, end_) : std::span<const IndexEntry>();
  }
  // True when the run may go on past the current leaf.
  [[nodiscard]] bool continues_past_leaf() const noexcept { return valid_ && more_; }
  // Moves forward to the first entry of the run that is at or above `target` (compared as by
  // probe_cmp); never moves back. `target` should give at least the prefix's components.
  void seek(const IndexProbe& target);
  // Moves forward to the first entry of the run whose entity is at or above `entity`; never
  // moves back. Within the current leaf this compares entity ids only, galloping from the
  // current entry, as ascending targets tend to lie close ahead.
  // REQUIRES: an AEVT range whose prefix gives the attribute alone.
  void seek_entity(core::EntityId entity) {
    if (!valid_ || at_->e() >= entity) return;
    if (end_[-1].e() >= entity) {
      at_ = first_entity_at_or_above(entity);
      return;
    }
    seek_entity_beyond(entity);
  }

 private:
  friend EntryRange entity_entries(const Db& db, core::EntityId entity);
  friend EntryRange attribute_entries(const Db& db, core::IndexKind kind, core::EntityId attribute);
  // A run a directory found: `head` is its part in the cursor's leaf, from the cursor on, and
  // `more` says whether it may go on in the next leaf. Nothing is searched.
  EntryRange(core::IndexKind kind, IndexProbe prefix, EntryTree::Cursor at,
             std::span<const IndexEntry> head, bool more);
  // Finds the part of the run in the cursor's leaf: the run's entries are contiguous, so walking
  // them is an array walk with one search per leaf.
  void load();
  void next_leaf();
  // The first of [at_, end_) whose entity is at or above `entity`.
  // REQUIRES: at_->e() < entity <= end_[-1].e().
  [[nodiscard]] const IndexEntry* first_entity_at_or_above(core::EntityId entity) const noexcept {
    const std::size_t n = static_cast<std::size_t>(end_ - at_);
    // Near targets are walked to: the reads run ahead of the comparisons, where a search waits
    // for each probe in turn.
    constexpr std::size_t kWalk = 16;
    if (n <= kWalk) {
      const IndexEntry* at = at_ + 1;
      while (at->e() < entity)
        ++at;
      return at;
    }
    for (std::size_t i = 1; i < kWalk; ++i) {
      if (at_[i].e() >= entity) return at_ + i;
    }
    std::size_t lo = kWalk - 1, hi = kWalk;  // at_[lo] is below; the answer is in (lo, hi]
    while (hi < n - 1 && at_[hi].e() < entity) {
      lo = hi;
      hi = std::min(2 * hi, n - 1);
    }
    while (hi - lo > 1) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (at_[mid].e() < entity)
        lo = mid;
      else
        hi = mid;
    }
    return at_ + hi;
  }
  // seek_entity past the run's part in the current leaf.
  void seek_entity_beyond(core::EntityId entity);

  EntryTree::Cursor cursor_;
  // [at_, end_) is the rest of the run within the cursor's leaf, which starts at leaf_from_.
  const IndexEntry* leaf_from_ = nullptr;
  const IndexEntry* at_ = nullptr;
  const IndexEntry* end_ = nullptr;
  bool more_ = false;  // the run may go on in the next leaf
  IndexProbe prefix_;
  core::IndexKind kind_ = core::IndexKind::Eavt;
  bool valid_ = false;
};

// The entries of index `kind` that begin with `prefix`, in the value's view. An empty probe
// spans the whole index.
[[nodiscard]] EntryRange scan_entries(const Db& db, core::IndexKind kind, const IndexProbe& prefix);

// The EAVT entries of one entity, found through the entity directory without a tree search.
[[nodiscard]] EntryRange entity_entries(const Db& db, core::EntityId entity);

// The AEVT or AVET entries of one attribute, found through the attribute directory.
// REQUIRES: kind is Aevt or Avet.
[[nodiscard]] EntryRange attribute_entries(const Db& db, core::IndexKind kind,
                                           core::EntityId attribute);

// An entity's EAVT entries as the directory finds them: those in the leaf where they begin, and
// whether more may follow in the next leaf (then entity_entries walks them all).
struct EntityRun {
  std::span<const IndexEntry> head;
  bool may_continue = false;
};

class IdDirectory;

namespace dir_detail {
// A directory keeps the place of one id's run in 64 bits: the address of the leaf where it
// begins (a multiple of 8 below 2^53) shifted right by 3, the first entry, the number of its
// entries in that leaf, and whether they reach the leaf's end. Zero: no entries.
inline constexpr unsigned kIndexShift = 50;
inline constexpr unsigned kCountShift = 56;
inline constexpr unsigned kEndShift = 63;
static_assert(tree_detail::kLeafSlots <= 64);

[[nodiscard]] inline EntityRun unpack_run(std::uint64_t packed) noexcept {
  if (packed == 0) return {};
  const auto* leaf = reinterpret_cast<const tree_detail::Leaf*>(
      (packed & ((std::uint64_t{1} << kIndexShift) - 1)) << 3);
  auto index = static_cast<std::size_t>((packed >> kIndexShift) & 0x3f);
  auto count = static_cast<std::size_t>((packed >> kCountShift) & 0x7f);
  return {std::span<const IndexEntry>(leaf->entries.data() + index, count),
          (packed >> kEndShift) != 0};
}
}  // namespace dir_detail

// The indexes of one value with their directories resolved once, for callers that look up many
// entities: a lookup is an array read, no search and no reference count.
// REQUIRES: the value outlives the reader.
class IndexReader {
 public:
  explicit IndexReader(const Db& db);

  [[nodiscard]] EntityRun entity_run(core::EntityId entity) const noexcept {
    // Most lookups are for an id of the dense array of the partition with the most entities.
    std::uint64_t i = entity.value - dense_first_;
    if (i < dense_size_) return dir_detail::unpack_run(dense_[i]);
    return entity_run_elsewhere(entity);
  }
  // Starts loading where the directory keeps the entity's run, for an entity_run soon after.
  void prefetch_run(core::EntityId entity) const noexcept {
    std::uint64_t i = entity.value - dense_first_;
    if (i < dense_size_) __builtin_prefetch(dense_ + i);
  }
  // The entity's entries in the leaf after the one `run` ends in, when `run` (a run of this
  // entity from entity_run or next_run) may continue; empty when no more follow. Chained from
  // entity_run, the runs hold exactly the entries entity_entries walks.
  [[nodiscard]] EntityRun next_run(core::EntityId entity, const EntityRun& run) const noexcept;
  // The VAET entries referring to `value` in the leaf where they begin, and whether more may
  // follow in the next leaf. The directory behind it is made on first use.
  [[nodiscard]] EntityRun value_run(core::EntityId value) const;
  // next_run for the runs of value_run: chained from it, the runs hold exactly the VAET entries
  // referring to `value`.
  [[nodiscard]] EntityRun next_value_run(core::EntityId value, const EntityRun& run) const;
  [[nodiscard]] const EntryTree& tree(core::IndexKind kind) const noexcept;

 private:
  [[nodiscard]] EntityRun entity_run_elsewhere(core::EntityId entity) const noexcept;

  const IndexSet* set_;
  const IdDirectory* entities_;
  const std::uint64_t* dense_ = nullptr;
  std::uint64_t dense_first_ = 0;  // the id of dense_[0]
  std::uint64_t dense_size_ = 0;
};

// The number of entries of index `kind` in the value's view.
[[nodiscard]] std::size_t index_size(const Db& db, core::IndexKind kind);

}  // namespace tavoro::db
