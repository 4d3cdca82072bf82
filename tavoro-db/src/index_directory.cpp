#include "index_directory.hpp"

#include <algorithm>

namespace tavoro::db {

using core::EntityId;
using core::IndexKind;

namespace {

// A partition's sequences get an array indexed by sequence while it stays within this many
// slots per id present (plus a little), so sparse ids cannot blow it up.
constexpr std::uint64_t kDenseSlotsPerId = 4;
constexpr std::uint64_t kDenseSlack = 64;

}  // namespace

void IdDirectory::add_partition(std::vector<std::pair<std::uint64_t, DirPos>> ids) {
  Partition part;
  part.partition = ids.front().first >> EntityId::kPartitionShift;
  std::uint64_t lo = ids.front().first & EntityId::kSequenceMask;
  std::uint64_t hi = ids.back().first & EntityId::kSequenceMask;
  if (hi - lo < kDenseSlotsPerId * ids.size() + kDenseSlack) {
    part.base = lo;
    part.dense.resize(hi - lo + 1);
    for (const auto& [id, pos] : ids)
      part.dense[(id & EntityId::kSequenceMask) - lo] = pos;
  } else {
    part.sparse = std::move(ids);
  }
  parts_.push_back(std::move(part));
}

void IdDirectory::settle() {
  auto mark = [](DirPos& pos) {
    if (pos.leaf != nullptr) pos.to_leaf_end = pos.index + pos.count == pos.leaf->count;
  };
  for (Partition& part : parts_) {
    for (DirPos& pos : part.dense)
      mark(pos);
    for (auto& [id, pos] : part.sparse)
      mark(pos);
  }
  auto size = [](const Partition& p) { return p.dense.size() + p.sparse.size(); };
  std::stable_sort(parts_.begin(), parts_.end(),
                   [&](const Partition& x, const Partition& y) { return size(x) > size(y); });
}

DirPos IdDirectory::find(std::uint64_t id) const noexcept {
  std::uint64_t partition = id >> EntityId::kPartitionShift;
  std::uint64_t seq = id & EntityId::kSequenceMask;
  for (const Partition& part : parts_) {
    if (part.partition != partition) continue;
    if (!part.sparse.empty()) {
      auto it = std::lower_bound(part.sparse.begin(), part.sparse.end(), id,
                                 [](const auto& x, std::uint64_t k) { return x.first < k; });
      return it != part.sparse.end() && it->first == id ? it->second : DirPos{};
    }
    if (seq < part.base || seq - part.base >= part.dense.size()) return {};
    return part.dense[seq - part.base];
  }
  return {};
}

const IdDirectory& IndexDirectory::entities(const IndexSet& set) {
  std::call_once(entities_once_, [&] {
    entities_.build(set.of(IndexKind::Eavt).tree(),
                    [](const IndexEntry& x) { return x.e().value; });
  });
  return entities_;
}

const IdDirectory& IndexDirectory::attributes(const IndexSet& set, IndexKind kind) {
  bool avet = kind == IndexKind::Avet;
  std::call_once(avet ? avet_once_ : aevt_once_, [&] {
    (avet ? avet_ : aevt_).build(set.of(kind).tree(), [](const IndexEntry& x) {
      return x.a().value;
    });
  });
  return avet ? avet_ : aevt_;
}

}  // namespace tavoro::db
