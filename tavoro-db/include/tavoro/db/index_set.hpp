// The four sorted indexes of a database value, built from its recorded datoms for one view.
//
// Each index is a persistent sorted set of fixed-width entries (entry_tree.hpp) in the order of
// its keys. Views other than History order by the three components of the index's order without
// the tx tail, so each (e, a, v) has at most one entry. History orders by full index keys, so
// every assertion and retraction has its own entry.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "tavoro/core/datom.hpp"
#include "tavoro/core/index_key.hpp"
#include "tavoro/db/datom_log.hpp"
#include "tavoro/db/entry_tree.hpp"
#include "tavoro/db/view.hpp"

namespace tavoro::db {

using RecordedDatoms = DatomLog;

// A cursor over one index that shows each entry as its key bytes and its datom, for callers that
// read keys; it walks the same entries as EntryTree::Cursor. The key and the datom are made on
// demand into buffers the cursor keeps: keys of one-word values straight from the entries, any
// other from the datom.
class IndexCursor {
 public:
  IndexCursor() = default;
  IndexCursor(EntryTree::Cursor at) : at_(std::move(at)) {}  // NOLINT: an adapter

  [[nodiscard]] bool valid() const noexcept { return at_.valid(); }
  void next() {
    at_.next();
    ++run_at_;
    spilled_made_ = false;
    datom_made_ = false;
  }
  // REQUIRES: valid(). The key (current-style or full, as the index orders) and the datom live
  // in this cursor object until it moves to another entry; a copy of the cursor holds its own.
  [[nodiscard]] std::string_view key() const {
    if (run_at_ < run_count_)
      return {run_keys_.data() + run_at_ * kMaxWordKey, run_sizes_[run_at_]};
    return key_past_run();
  }
  [[nodiscard]] const core::Datom* value() const {
    if (!datom_made_) make_datom();
    return &datom_;
  }
  [[nodiscard]] const IndexEntry& entry() const noexcept { return at_.entry(); }

  // The longest key of an entry whose value takes one word: two ids, the value and the tail.
  static constexpr std::size_t kMaxWordKey = 8 + 8 + core::kMaxWordSortable + 8;

 private:
  // key() for an entry the current run does not hold: a new run from it, or the key of a
  // referenced value from its datom.
  [[nodiscard]] std::string_view key_past_run() const;
  // Encodes the keys of the run of entries that starts at the current one.
  void encode_run() const;
  void make_datom() const {
    const IndexEntry& x = at_.entry();
    datom_.e = x.e();
    datom_.a = x.a();
    datom_.v = x.value();
    datom_.tx = x.tx();
    datom_.added = x.added();
    datom_made_ = true;
  }

  EntryTree::Cursor at_;
  // Keys of one-word values are encoded a run of entries of one leaf at a time, ahead of being
  // asked for: a key compared right after its bytes were stored stalls the compare until the
  // stores land (wide loads are not forwarded from narrow stores). Runs double from one entry
  // up to a leaf, so a scan that stops early encodes little it does not read. Entry run_at_ of
  // the run is the current one while run_at_ < run_count_: the run ends within its leaf, and
  // only next() moves the cursor.
  mutable std::size_t run_at_ = 0;
  mutable std::uint32_t run_count_ = 0;
  mutable std::uint32_t run_limit_ = 1;
  mutable std::array<std::uint8_t, tree_detail::kLeafSlots> run_sizes_;
  mutable std::array<char, tree_detail::kLeafSlots * kMaxWordKey> run_keys_;
  // The key of a referenced value, from the datom, once made for the current entry.
  mutable std::string spilled_key_;
  mutable bool spilled_made_ = false;
  mutable bool datom_made_ = false;
  mutable core::Datom datom_;
};

// One index: its entries and the byte-key view of them.
class IndexMap {
 public:
  IndexMap() = default;
  explicit IndexMap(EntryTree tree) : tree_(std::move(tree)) {}

  [[nodiscard]] std::size_t size() const noexcept { return tree_.size(); }
  [[nodiscard]] bool empty() const noexcept { return tree_.empty(); }
  [[nodiscard]] IndexCursor begin() const { return tree_.begin(); }
  // Cursor at the first entry whose key is at or above `key` (compared as unsigned bytes).
  [[nodiscard]] IndexCursor lower_bound(std::string_view key) const;
  [[nodiscard]] const EntryTree& tree() const noexcept { return tree_; }
  [[nodiscard]] EntryTree& tree() noexcept { return tree_; }

 private:
  EntryTree tree_;
};

// Where the entries of each entity (EAVT) and attribute (AEVT, AVET) begin; built on first use
// for one version of the set (index_directory.hpp).
class IndexDirectory;
// The referenced values the entries point at (value_table.hpp).
class ValueTable;

struct IndexSet {
  std::array<IndexMap, core::kIndexKindCount> maps;
  std::shared_ptr<ValueTable> values;
  std::shared_ptr<IndexDirectory> directory;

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
// The indexing of an attribute id; an attribute missing from the schema has neither flag. A build
// may ask from several threads at once.
using AttrIndexingFn = std::function<AttrIndexing(core::EntityId)>;

// Appends the current-style key of datom for kind (the full index key without its tx tail).
void append_current_key(core::IndexKind kind, const core::Datom& datom, std::string& out);

// The index set of `recorded` under `view`: the entries of the datoms in the view, sorted once
// per index.
[[nodiscard]] IndexSet build_index_set(const RecordedDatoms& recorded, const View& view,
                                       const AttrIndexingFn& attrs);

// Applies the datoms of one transaction, in order, to a current-style index set: assertions
// insert (replacing an entry of the same key), retractions remove their key. The indexes of other
// values sharing structure with `set` are unaffected.
void upkeep_index_set(IndexSet& set, std::span<const SharedDatom> datoms,
                      const AttrIndexingFn& attrs);
// The same for the entries of the datoms (a log's entries, whose referenced values the set holds
// as well when they are not yet its own).
void upkeep_index_set(IndexSet& set, std::span<const IndexEntry> entries,
                      const AttrIndexingFn& attrs);

}  // namespace tavoro::db
