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

// Keys of one index under construction: all key bytes in one arena, and per key its first eight
// bytes as a number (most comparisons end there) and the position of its datom.
class KeyBatch {
 public:
  struct Entry {
    std::uint64_t head;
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
      if (x.head != y.head) return x.head < y.head;
      int c = key(x).compare(key(y));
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
    std::uint64_t head = 0;
    for (std::size_t i = 0; i < 8; ++i) {
      head = (head << 8) | (i < len ? static_cast<unsigned char>(arena_[off + i]) : 0u);
    }
    entries_.push_back({head, off, pos, static_cast<std::uint32_t>(len)});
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
void load_secondary(IndexSet& set, bool full_keys, std::span<const SharedDatom* const> datoms,
                    const std::vector<std::size_t>& in_view, const AttrIndexingFn& attrs) {
  std::vector<std::size_t> avet, vaet;
  for (std::size_t pos : in_view) {
    const Datom& d = **datoms[pos];
    if (attrs(d.a).avet) avet.push_back(pos);
    if (d.v.is(DatomKind::Ref)) vaet.push_back(pos);
  }
  set.of(IndexKind::Aevt) = load_index(IndexKind::Aevt, full_keys, datoms, in_view);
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
