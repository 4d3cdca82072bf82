/*
 * Finds where an id's entries begin in an index without searching the tree. The build template
 * hands add_partition one partition's ids at a time, in ascending order; each place is packed into
 * one 64-bit word, and settle and link finish the directory. find reverses this, going from
 * partition to word to DirPos, and next_leaf follows an id across a leaf boundary. IndexDirectory
 * builds each directory on first request, under a once_flag of its own, and afterwards only reads
 * it.
 */
#include "index_directory.hpp"

#include <algorithm>
#include <stdexcept>

namespace tavoro::db {

using core::EntityId;
using core::IndexKind;

namespace {

// A partition's sequences get an array indexed by sequence while it stays within this many
// slots per id present (plus a little), so sparse ids cannot blow it up.
constexpr std::uint64_t kDenseSlotsPerId = 4;
constexpr std::uint64_t kDenseSlack = 64;

// Puts the leaf address, without its three zero bits, lowest, then the entry index, the count and
// the end flag. An address that is misaligned or reaches into the index bits throws, since its
// bits would mix with the other fields.
std::uint64_t pack(const tree_detail::Leaf* leaf, std::uint32_t index, std::uint32_t count) {
  auto address = reinterpret_cast<std::uint64_t>(leaf);
  if (address % 8 != 0 || (address >> (dir_detail::kIndexShift + 3)) != 0) {
    throw std::logic_error("index leaf at an address a directory cannot hold");
  }
  // The count stops at the leaf's end, so this flag marks a run that may go on in the next leaf:
  // index 30 with count 10 in a leaf of 40 entries sets it.
  bool to_end = index + count == leaf->count;
  return (address >> 3) | (std::uint64_t{index} << dir_detail::kIndexShift) |
         (std::uint64_t{count} << dir_detail::kCountShift) |
         (std::uint64_t{to_end} << dir_detail::kEndShift);
}

DirPos unpack(std::uint64_t packed) {
  DirPos pos;
  pos.run = dir_detail::unpack_run(packed);
  // Unfilled dense slots are zero words, so a gap must come out of unpack_run with an empty head
  // to be reported as no entries.
  if (pos.run.head.empty()) return pos;
  pos.index = static_cast<std::uint32_t>((packed >> dir_detail::kIndexShift) & 0x3f);
  pos.leaf = reinterpret_cast<const tree_detail::Leaf*>(
      (packed & ((std::uint64_t{1} << dir_detail::kIndexShift) - 1)) << 3);
  return pos;
}

}  // namespace

// REQUIRES: ids is not empty, ascending and of one partition, as the first and last give the
// range.
void IdDirectory::add_partition(const std::vector<Run>& ids) {
  Partition part;
  part.partition = ids.front().id >> EntityId::kPartitionShift;
  std::uint64_t lo = ids.front().id & EntityId::kSequenceMask;
  std::uint64_t hi = ids.back().id & EntityId::kSequenceMask;
  // With 100 ids the limit is 464: sequences 1000 to 1463 differ by 463 and get 464 slots, while a
  // last sequence of 1464 makes the partition sparse.
  if (hi - lo < kDenseSlotsPerId * ids.size() + kDenseSlack) {
    part.base = lo;
    part.dense.resize(hi - lo + 1);
    for (const Run& r : ids)
      part.dense[(r.id & EntityId::kSequenceMask) - lo] = pack(r.leaf, r.index, r.count);
  } else {
    part.sparse.reserve(ids.size());
    // Keyed by the whole id, and kept in the ascending order that the binary search in find needs.
    for (const Run& r : ids)
      part.sparse.emplace_back(r.id, pack(r.leaf, r.index, r.count));
  }
  parts_.push_back(std::move(part));
}

void IdDirectory::settle() {
  auto size = [](const Partition& p) { return p.dense.size() + p.sparse.size(); };
  std::stable_sort(parts_.begin(), parts_.end(),
                   [&](const Partition& x, const Partition& y) { return size(x) > size(y); });
}

IdDirectory::Dense IdDirectory::busiest() const noexcept {
  // Looks at the front partition alone: when that one is sparse the result is empty, even if a
  // later one is dense.
  if (parts_.empty() || parts_.front().dense.empty()) return {};
  const Partition& part = parts_.front();
  return {part.dense.data(), (part.partition << EntityId::kPartitionShift) | part.base,
          part.dense.size()};
}

namespace {

std::size_t link_slot(const IndexEntry* leaf_end, std::size_t mask) noexcept {
  // Leaf ends are multiples of the entry size: the multiply spreads the high bits down.
  const auto key = reinterpret_cast<std::uint64_t>(leaf_end);
  // The mask keeps the low bits, so the table size must be a power of two.
  return static_cast<std::size_t>((key * 0x9e3779b97f4a7c15ull) >> 32) & mask;
}

}  // namespace

void IdDirectory::link(
    const std::vector<std::pair<const IndexEntry*, const tree_detail::Leaf*>>& pairs) {
  links_.clear();
  if (pairs.empty()) return;
  // At most half full, so probes stay short.
  std::size_t capacity = 16;
  // 8 pairs keep 16 slots, 9 pairs need 32. The null slots this leaves also end the probe loops
  // here and in next_leaf.
  while (capacity < 2 * pairs.size())
    capacity *= 2;
  links_.assign(capacity, {nullptr, nullptr});
  for (const auto& pair : pairs) {
    std::size_t slot = link_slot(pair.first, capacity - 1);
    while (links_[slot].first != nullptr)
      slot = (slot + 1) & (capacity - 1);
    links_[slot] = pair;
  }
}

const tree_detail::Leaf* IdDirectory::next_leaf(const IndexEntry* leaf_end) const noexcept {
  if (links_.empty()) return nullptr;
  const std::size_t mask = links_.size() - 1;
  for (std::size_t slot = link_slot(leaf_end, mask);; slot = (slot + 1) & mask) {
    if (links_[slot].first == leaf_end) return links_[slot].second;
    if (links_[slot].first == nullptr) return nullptr;
  }
}

DirPos IdDirectory::find(std::uint64_t id) const noexcept {
  std::uint64_t partition = id >> EntityId::kPartitionShift;
  std::uint64_t seq = id & EntityId::kSequenceMask;
  for (const Partition& part : parts_) {
    if (part.partition != partition) continue;
    // add_partition fills just one of the two arrays, so a non-empty sparse array tells the
    // layout.
    if (!part.sparse.empty()) {
      auto it = std::lower_bound(part.sparse.begin(), part.sparse.end(), id,
                                 [](const auto& x, std::uint64_t k) { return x.first < k; });
      return it != part.sparse.end() && it->first == id ? unpack(it->second) : DirPos{};
    }
    if (seq < part.base || seq - part.base >= part.dense.size()) return {};
    return unpack(part.dense[seq - part.base]);
  }
  return {};
}

const IdDirectory& IndexDirectory::entities(const IndexSet& set) {
  std::call_once(entities_once_, [&] {
    entities_.build(
        set.of(IndexKind::Eavt).tree(), [](const IndexEntry& x) { return x.e().value; }, true);
  });
  return entities_;
}

// REQUIRES: kind is Aevt or Avet; another kind would fill aevt_ from its own tree. Built without
// links, so next_leaf on these directories returns null.
const IdDirectory& IndexDirectory::attributes(const IndexSet& set, IndexKind kind) {
  bool avet = kind == IndexKind::Avet;
  std::call_once(avet ? avet_once_ : aevt_once_, [&] {
    (avet ? avet_ : aevt_).build(set.of(kind).tree(), [](const IndexEntry& x) {
      return x.a().value;
    });
  });
  return avet ? avet_ : aevt_;
}

const IdDirectory& IndexDirectory::values(const IndexSet& set) {
  // VAET holds references only, whose slot is the id referred to: its entries lead by ids in
  // ascending order, as a directory needs.
  std::call_once(vaet_once_, [&] {
    vaet_.build(
        set.of(IndexKind::Vaet).tree(), [](const IndexEntry& x) { return x.slot(); }, true);
  });
  return vaet_;
}

}  // namespace tavoro::db
