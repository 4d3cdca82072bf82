#include "tavoro/db/index_set.hpp"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace tavoro::db {

using core::Datom;
using core::DatomKind;
using core::IndexKind;

namespace {

// Bytes of the tx tail that ends every full index key.
constexpr std::size_t kTailBytes = 8;
constexpr std::size_t kHeadBytes = 16;

// Keys of one index under construction: all key bytes in one arena, and per key its first
// sixteen bytes as two numbers (most comparisons end there: they hold the two entity ids of
// EAVT, AEVT and AVET keys) and the position of its datom.
class KeyBatch {
 public:
  struct Entry {
    std::uint64_t head[2];
    std::size_t off;
    std::size_t pos;  // position in the datom list the batch was made from
    std::uint32_t len;
  };

  KeyBatch(IndexKind kind, bool full_keys, std::span<const SharedDatom* const> datoms,
           const std::vector<std::size_t>& chosen) {
    entries_.reserve(chosen.size());
    for (std::size_t pos : chosen)
      add(kind, full_keys, **datoms[pos], pos);
  }

  // Sorts by key; equal keys keep the order of their positions.
  void sort() {
    std::sort(entries_.begin(), entries_.end(), [this](const Entry& x, const Entry& y) {
      if (x.head[0] != y.head[0]) return x.head[0] < y.head[0];
      if (x.head[1] != y.head[1]) return x.head[1] < y.head[1];
      // Equal heads of keys at least 16 bytes long are equal bytes: compare what follows.
      std::size_t skip = std::min<std::size_t>({x.len, y.len, kHeadBytes});
      int c = key(x).substr(skip).compare(key(y).substr(skip));
      return c != 0 ? c < 0 : x.pos < y.pos;
    });
  }
  [[nodiscard]] std::string_view key(const Entry& e) const {
    return {arena_.data() + e.off, e.len};
  }
  [[nodiscard]] const std::vector<Entry>& entries() const { return entries_; }

 private:
  void add(IndexKind kind, bool full_keys, const Datom& d, std::size_t pos) {
    std::size_t off = arena_.size();
    core::append_index_key(kind, d, arena_);
    if (!full_keys) arena_.resize(arena_.size() - kTailBytes);
    std::size_t len = arena_.size() - off;
    Entry e{{0, 0}, off, pos, static_cast<std::uint32_t>(len)};
    for (std::size_t i = 0; i < kHeadBytes; ++i) {
      std::uint64_t byte = i < len ? static_cast<unsigned char>(arena_[off + i]) : 0u;
      e.head[i / 8] = (e.head[i / 8] << 8) | byte;
    }
    entries_.push_back(e);
  }

  std::string arena_;
  std::vector<Entry> entries_;
};

// The map of a sorted batch: of each run of equal keys the last one (latest position) wins, and
// is kept when keep(datom) says so. The positions of the kept datoms are appended to kept_pos.
template <class Keep>
IndexMap load_batch(const KeyBatch& batch, std::span<const SharedDatom* const> datoms, Keep&& keep,
                    std::vector<std::size_t>* kept_pos = nullptr) {
  const auto& all = batch.entries();
  std::vector<std::size_t> kept;
  kept.reserve(all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    bool last = i + 1 == all.size() || batch.key(all[i]) != batch.key(all[i + 1]);
    if (!last || !keep(**datoms[all[i].pos])) continue;
    kept.push_back(i);
    if (kept_pos != nullptr) kept_pos->push_back(all[i].pos);
  }
  return IndexMap::from_sorted(
      kept.size(), [&](std::size_t i) { return batch.key(all[kept[i]]); },
      [&](std::size_t i) -> const SharedDatom& { return *datoms[all[kept[i]].pos]; });
}

IndexMap load_index(IndexKind kind, bool full_keys, std::span<const SharedDatom* const> datoms,
                    const std::vector<std::size_t>& chosen) {
  KeyBatch batch(kind, full_keys, datoms, chosen);
  batch.sort();
  return load_batch(batch, datoms, [](const Datom&) { return true; });
}

// AEVT, AVET and VAET from the datoms that made it into EAVT.
// AEVT orders by attribute, then exactly as EAVT does (entity, value, tail): a stable sort of the
// EAVT order by attribute id gives it without comparing any key.
IndexMap load_aevt(bool full_keys, std::span<const SharedDatom* const> datoms,
                   const std::vector<std::size_t>& eavt_order) {
  std::vector<std::pair<std::uint64_t, std::size_t>> by_attr;
  by_attr.reserve(eavt_order.size());
  for (std::size_t pos : eavt_order)
    by_attr.emplace_back((**datoms[pos]).a.value, pos);
  std::stable_sort(by_attr.begin(), by_attr.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<std::size_t> order;
  order.reserve(by_attr.size());
  for (const auto& [a, pos] : by_attr)
    order.push_back(pos);
  KeyBatch batch(IndexKind::Aevt, full_keys, datoms, order);
  return load_batch(batch, datoms, [](const Datom&) { return true; });
}

// in_view holds positions in EAVT order.
void load_secondary(IndexSet& set, bool full_keys, std::span<const SharedDatom* const> datoms,
                    const std::vector<std::size_t>& in_view, const AttrIndexingFn& attrs) {
  std::vector<std::size_t> avet, vaet;
  for (std::size_t pos : in_view) {
    const Datom& d = **datoms[pos];
    if (attrs(d.a).avet) avet.push_back(pos);
    if (d.v.is(DatomKind::Ref)) vaet.push_back(pos);
  }
  set.of(IndexKind::Aevt) = load_aevt(full_keys, datoms, in_view);
  set.of(IndexKind::Avet) = load_index(IndexKind::Avet, full_keys, datoms, avet);
  set.of(IndexKind::Vaet) = load_index(IndexKind::Vaet, full_keys, datoms, vaet);
}

// EAVT, then the other three from the datoms that made it into EAVT.
template <class Keep>
IndexSet build_set(bool full_keys, std::span<const SharedDatom* const> datoms,
                   const std::vector<std::size_t>& chosen, Keep&& keep,
                   const AttrIndexingFn& attrs) {
  IndexSet set;
  std::vector<std::size_t> in_view;
  in_view.reserve(chosen.size());
  {
    KeyBatch batch(IndexKind::Eavt, full_keys, datoms, chosen);
    batch.sort();
    set.of(IndexKind::Eavt) = load_batch(batch, datoms, keep, &in_view);
  }
  load_secondary(set, full_keys, datoms, in_view, attrs);
  return set;
}

}  // namespace

void append_current_key(IndexKind kind, const Datom& datom, std::string& out) {
  core::append_index_key(kind, datom, out);
  out.resize(out.size() - kTailBytes);
}

IndexSet build_index_set(const RecordedDatoms& recorded, const View& view,
                         const AttrIndexingFn& attrs) {
  std::vector<const SharedDatom*> datoms;
  datoms.reserve(recorded.size());
  for (const SharedDatom& d : recorded)
    datoms.push_back(&d);
  std::vector<std::size_t> chosen;
  chosen.reserve(datoms.size());
  if (view.kind == ViewKind::History) {
    // Every datom under its full key; a datom recorded twice keeps one entry.
    for (std::size_t pos = 0; pos < datoms.size(); ++pos) {
      if (!attrs((**datoms[pos]).a).no_history) chosen.push_back(pos);
    }
    return build_set(
        true, datoms, chosen, [](const Datom&) { return true; }, attrs);
  }
  // The net map: for each (e, a, v) the latest datom in the view's range decides, and the key
  // is in the view when that datom is an assertion (of a basis above t, under Since).
  for (std::size_t pos = 0; pos < datoms.size(); ++pos) {
    if (view.kind == ViewKind::AsOf && (**datoms[pos]).tx.tx_t() > view.t) continue;
    chosen.push_back(pos);
  }
  auto keep = [&view](const Datom& d) {
    return d.added && (view.kind != ViewKind::Since || d.tx.tx_t() > view.t);
  };
  return build_set(false, datoms, chosen, keep, attrs);
}

void upkeep_index_set(IndexSet& set, std::span<const SharedDatom> datoms,
                      const AttrIndexingFn& attrs) {
  std::string key;
  for (const SharedDatom& sd : datoms) {
    const Datom& d = *sd;
    bool avet = attrs(d.a).avet;
    bool ref = d.v.is(DatomKind::Ref);
    for (IndexKind kind : {IndexKind::Eavt, IndexKind::Aevt, IndexKind::Avet, IndexKind::Vaet}) {
      if ((kind == IndexKind::Avet && !avet) || (kind == IndexKind::Vaet && !ref)) continue;
      key.clear();
      append_current_key(kind, d, key);
      if (d.added) {
        set.of(kind).insert(key, sd);
      } else {
        set.of(kind).erase(key);
      }
    }
  }
}

}  // namespace tavoro::db
