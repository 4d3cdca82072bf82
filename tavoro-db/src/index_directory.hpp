// Directories of one index set version: where the entries of an entity begin in EAVT, where
// those of an attribute begin in AEVT and AVET, and where those referring to an entity begin in
// VAET, so such a range is found without a tree search.
#pragma once

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "tavoro/db/entry_tree.hpp"
#include "tavoro/db/index_access.hpp"
#include "tavoro/db/index_set.hpp"

namespace tavoro::db {

// Where one id's entries begin: the leaf and entry, and the run from there.
struct DirPos {
  const tree_detail::Leaf* leaf = nullptr;  // null: no entries
  std::uint32_t index = 0;
  EntityRun run;
};

// From a leading id of an index's order to its first entry. Ids are grouped by partition; the
// sequences of a partition whose ids are dense enough are an array indexed by sequence, the
// others a sorted array. Places are packed (dir_detail) to keep the arrays small.
class IdDirectory {
 public:
  // The dense array of the partition with the most ids: entry i is the place of id first + i.
  struct Dense {
    const std::uint64_t* at = nullptr;
    std::uint64_t first = 0;
    std::uint64_t size = 0;
  };

  // Reads the ids that lead the entries of `tree` (`lead` picks it from an entry). With
  // `link_leaves`, also notes each leaf whose last id goes on in the next leaf (see next_leaf).
  template <class Lead>
  void build(const EntryTree& tree, Lead&& lead, bool link_leaves = false);
  [[nodiscard]] DirPos find(std::uint64_t id) const noexcept;
  [[nodiscard]] Dense busiest() const noexcept;
  // The leaf after the one whose entries end at `leaf_end`, when that leaf's last id goes on in
  // it; null otherwise, or when the directory was built without links.
  [[nodiscard]] const tree_detail::Leaf* next_leaf(const IndexEntry* leaf_end) const noexcept;

 private:
  // An id's run while the directory is built: its leaf, first entry and entries in that leaf.
  struct Run {
    std::uint64_t id = 0;
    const tree_detail::Leaf* leaf = nullptr;
    std::uint32_t index = 0;
    std::uint32_t count = 0;
  };
  struct Partition {
    std::uint64_t partition = 0;
    std::uint64_t base = 0;  // the first sequence of dense
    std::vector<std::uint64_t> dense;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> sparse;
  };
  void add_partition(const std::vector<Run>& ids);
  // Puts the partition with the most ids first (most lookups are for it).
  void settle();
  // Fills links_ from (leaf end, next leaf) pairs.
  void link(const std::vector<std::pair<const IndexEntry*, const tree_detail::Leaf*>>& pairs);

  std::vector<Partition> parts_;
  // An open-addressed table from the end of a leaf's entries to the next leaf, for the leaves
  // whose last id goes on: an id's entries that cross a leaf are followed with one probe
  // instead of a search from the root (leaves are shared between versions, so they cannot
  // point to their successor themselves). Empty slots hold a null key.
  std::vector<std::pair<const IndexEntry*, const tree_detail::Leaf*>> links_;
};

template <class Lead>
void IdDirectory::build(const EntryTree& tree, Lead&& lead, bool link_leaves) {
  std::vector<Run> ids;
  std::vector<std::pair<const IndexEntry*, const tree_detail::Leaf*>> links;
  bool any = false;
  std::uint64_t prev = 0;
  const tree_detail::Leaf* prev_leaf = nullptr;
  tree.for_each_leaf([&](const tree_detail::Leaf& leaf) {
    if (link_leaves && prev_leaf != nullptr && leaf.count > 0 && lead(leaf.entries[0]) == prev)
      links.emplace_back(prev_leaf->entries.data() + prev_leaf->count, &leaf);
    if (leaf.count > 0) prev_leaf = &leaf;
    for (std::uint32_t i = 0; i < leaf.count; ++i) {
      std::uint64_t id = lead(leaf.entries[i]);
      if (any && id == prev) {
        // Counted within the leaf where the id's entries begin.
        if (&leaf == ids.back().leaf) ++ids.back().count;
        continue;
      }
      if (any &&
          (id >> core::EntityId::kPartitionShift) != (prev >> core::EntityId::kPartitionShift)) {
        add_partition(ids);
        ids.clear();
      }
      ids.push_back({id, &leaf, i, 1});
      prev = id;
      any = true;
    }
  });
  if (!ids.empty()) add_partition(ids);
  settle();
  link(links);
}

class IndexDirectory {
 public:
  // REQUIRES: `set` is the version this directory was made for.
  const IdDirectory& entities(const IndexSet& set);
  const IdDirectory& attributes(const IndexSet& set, core::IndexKind kind);
  // VAET by the entity its entries refer to.
  const IdDirectory& values(const IndexSet& set);

 private:
  std::once_flag entities_once_, aevt_once_, avet_once_, vaet_once_;
  IdDirectory entities_, aevt_, avet_, vaet_;
};

}  // namespace tavoro::db
