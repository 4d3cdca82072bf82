// Directories of one index set version: where the entries of an entity begin in EAVT, and where
// those of an attribute begin in AEVT and AVET, so such a range is found without a tree search.
#pragma once

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "tavoro/db/entry_tree.hpp"

static_assert(tavoro::db::tree_detail::kLeafSlots <= 0xffff);
#include "tavoro/db/index_set.hpp"

namespace tavoro::db {

struct DirPos {
  const tree_detail::Leaf* leaf = nullptr;  // null: no entries
  std::uint16_t index = 0;                  // the first entry in leaf
  std::uint16_t count = 0;                  // entries of the id from there on in leaf
  bool to_leaf_end = false;  // they run to the leaf's end, so more may follow in the next leaf
};

// From a leading id of an index's order to its first entry. Ids are grouped by partition; the
// sequences of a partition whose ids are dense enough are an array indexed by sequence, the
// others a sorted array.
class IdDirectory {
 public:
  // Reads the ids that lead the entries of `tree` (`lead` picks it from an entry).
  template <class Lead>
  void build(const EntryTree& tree, Lead&& lead);
  [[nodiscard]] DirPos find(std::uint64_t id) const noexcept;

 private:
  struct Partition {
    std::uint64_t partition = 0;
    std::uint64_t base = 0;  // the first sequence of dense
    std::vector<DirPos> dense;
    std::vector<std::pair<std::uint64_t, DirPos>> sparse;
  };
  void add_partition(std::vector<std::pair<std::uint64_t, DirPos>> ids);
  // Marks the runs that reach their leaf's end, and puts the partition with the most ids first
  // (most lookups are for it).
  void settle();

  std::vector<Partition> parts_;
};

template <class Lead>
void IdDirectory::build(const EntryTree& tree, Lead&& lead) {
  std::vector<std::pair<std::uint64_t, DirPos>> ids;
  bool any = false;
  std::uint64_t prev = 0;
  tree.for_each_leaf([&](const tree_detail::Leaf& leaf) {
    for (std::uint32_t i = 0; i < leaf.count; ++i) {
      std::uint64_t id = lead(leaf.entries[i]);
      if (any && id == prev) {
        // Counted within the leaf where the id's entries begin.
        if (&leaf == ids.back().second.leaf) ++ids.back().second.count;
        continue;
      }
      if (any &&
          (id >> core::EntityId::kPartitionShift) != (prev >> core::EntityId::kPartitionShift)) {
        add_partition(std::move(ids));
        ids.clear();
      }
      ids.emplace_back(id, DirPos{&leaf, static_cast<std::uint16_t>(i), 1});
      prev = id;
      any = true;
    }
  });
  if (!ids.empty()) add_partition(std::move(ids));
  settle();
}

class IndexDirectory {
 public:
  // REQUIRES: `set` is the version this directory was made for.
  const IdDirectory& entities(const IndexSet& set);
  const IdDirectory& attributes(const IndexSet& set, core::IndexKind kind);

 private:
  std::once_flag entities_once_, aevt_once_, avet_once_;
  IdDirectory entities_, aevt_, avet_;
};

}  // namespace tavoro::db
