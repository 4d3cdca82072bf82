#include "tavoro/db/index_set.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>
#include <vector>

#include "index_directory.hpp"
#include "value_table.hpp"

namespace tavoro::db {

using core::Datom;
using core::DatomKind;
using core::IndexKind;

namespace {

// Bytes of the tx tail that ends every full index key.
constexpr std::size_t kTailBytes = 8;

// The indexing flags of the attribute of each run of equal attributes, asked once per run.
class AttrCache {
 public:
  explicit AttrCache(const AttrIndexingFn& attrs) : attrs_(attrs) {}
  const AttrIndexing& operator()(core::EntityId a) {
    if (!known_ || a != last_) {
      flags_ = attrs_(a);
      last_ = a;
      known_ = true;
    }
    return flags_;
  }

 private:
  const AttrIndexingFn& attrs_;
  core::EntityId last_;
  AttrIndexing flags_;
  bool known_ = false;
};

template <IndexKind Kind>
void sort_entries(std::vector<IndexEntry>& entries, bool full) {
  std::sort(entries.begin(), entries.end(), [full](const IndexEntry& x, const IndexEntry& y) {
    return entry_cmp<Kind>(x, y, full) < 0;
  });
}

// EAVT of the chosen datoms: of each run of equal keys the last recorded one wins, and is kept
// when keep(entry) says so. Works in place: fresh memory costs more than the sort here.
template <class Keep>
std::vector<IndexEntry> eavt_entries(std::vector<IndexEntry> chosen, bool full, Keep&& keep) {
  std::stable_sort(chosen.begin(), chosen.end(), [full](const IndexEntry& x, const IndexEntry& y) {
    return entry_cmp<IndexKind::Eavt>(x, y, full) < 0;
  });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    bool last =
        i + 1 == chosen.size() || entry_cmp<IndexKind::Eavt>(chosen[i], chosen[i + 1], full) != 0;
    if (last && keep(chosen[i])) chosen[kept++] = chosen[i];
  }
  chosen.resize(kept);
  return chosen;
}

// AEVT orders by attribute, then exactly as EAVT does (entity, value, tail): distributing the
// EAVT order by attribute id, stably, gives it without comparing values. Databases have few
// attributes, so this is a counting sort.
std::vector<IndexEntry> aevt_entries(const std::vector<IndexEntry>& eavt) {
  std::vector<std::uint64_t> attrs;
  for (const IndexEntry& x : eavt) {
    if (attrs.empty() || attrs.back() != x.a().value) attrs.push_back(x.a().value);
  }
  std::sort(attrs.begin(), attrs.end());
  attrs.erase(std::unique(attrs.begin(), attrs.end()), attrs.end());
  std::vector<std::size_t> next(attrs.size() + 1, 0);
  auto slot = [&](std::uint64_t a) {
    return static_cast<std::size_t>(std::lower_bound(attrs.begin(), attrs.end(), a) -
                                    attrs.begin());
  };
  std::size_t last_slot = 0;
  std::uint64_t last_a = 0;
  bool any = false;
  auto cached_slot = [&](std::uint64_t a) {
    if (!any || a != last_a) {
      last_slot = slot(a);
      last_a = a;
      any = true;
    }
    return last_slot;
  };
  for (const IndexEntry& x : eavt)
    ++next[cached_slot(x.a().value) + 1];
  for (std::size_t i = 1; i < next.size(); ++i)
    next[i] += next[i - 1];
  std::vector<IndexEntry> out(eavt.size());
  for (const IndexEntry& x : eavt)
    out[next[cached_slot(x.a().value)]++] = x;
  return out;
}

IndexMap held_map(const IndexSet& set, EntryTree tree) {
  tree.keep(set.values);
  return IndexMap(std::move(tree));
}

void load_secondary(IndexSet& set, bool full, const std::vector<IndexEntry>& eavt,
                    const AttrIndexingFn& attrs) {
  std::vector<IndexEntry> aevt = aevt_entries(eavt);
  std::vector<IndexEntry> avet, vaet;
  avet.reserve(aevt.size() / 4);
  vaet.reserve(aevt.size() / 4);
  AttrCache cache(attrs);
  for (const IndexEntry& x : aevt) {
    if (cache(x.a()).avet) avet.push_back(x);
  }
  for (const IndexEntry& x : eavt) {
    if (x.kind() == DatomKind::Ref) vaet.push_back(x);
  }
  sort_entries<IndexKind::Avet>(avet, full);
  sort_entries<IndexKind::Vaet>(vaet, full);
  set.of(IndexKind::Aevt) = held_map(set, EntryTree::from_sorted(IndexKind::Aevt, full, aevt));
  set.of(IndexKind::Avet) = held_map(set, EntryTree::from_sorted(IndexKind::Avet, full, avet));
  set.of(IndexKind::Vaet) = held_map(set, EntryTree::from_sorted(IndexKind::Vaet, full, vaet));
}

template <class Keep>
IndexSet build_set(bool full, std::vector<IndexEntry> chosen, Keep&& keep,
                   const AttrIndexingFn& attrs) {
  IndexSet set;
  set.values = std::make_shared<ValueTable>();
  set.values->hold(chosen);
  set.directory = std::make_shared<IndexDirectory>();
  std::vector<IndexEntry> eavt = eavt_entries(std::move(chosen), full, keep);
  load_secondary(set, full, eavt, attrs);
  set.of(IndexKind::Eavt) = held_map(set, EntryTree::from_sorted(IndexKind::Eavt, full, eavt));
  return set;
}

}  // namespace

void append_current_key(IndexKind kind, const Datom& datom, std::string& out) {
  core::append_index_key(kind, datom, out);
  out.resize(out.size() - kTailBytes);
}

IndexSet build_index_set(const RecordedDatoms& recorded, const View& view,
                         const AttrIndexingFn& attrs) {
  std::vector<IndexEntry> chosen;
  chosen.reserve(recorded.size());
  if (view.kind == ViewKind::History) {
    // Every datom under its full key; a datom recorded twice keeps one entry.
    std::unordered_map<std::uint64_t, bool> no_history;
    for (const SharedDatom& d : recorded) {
      auto [it, fresh] = no_history.try_emplace(d->a.value, false);
      if (fresh) it->second = attrs(d->a).no_history;
      if (!it->second) chosen.emplace_back(*d);
    }
    return build_set(
        true, std::move(chosen), [](const IndexEntry&) { return true; }, attrs);
  }
  // The net view: for each (e, a, v) the latest datom in the view's range decides, and the key
  // is in the view when that datom is an assertion (of a basis above t, under Since).
  for (const SharedDatom& d : recorded) {
    if (view.kind == ViewKind::AsOf && d->tx.tx_t() > view.t) continue;
    chosen.emplace_back(*d);
  }
  auto keep = [&view](const IndexEntry& x) {
    return x.added() && (view.kind != ViewKind::Since || x.tx().tx_t() > view.t);
  };
  return build_set(false, std::move(chosen), keep, attrs);
}

void upkeep_index_set(IndexSet& set, std::span<const SharedDatom> datoms,
                      const AttrIndexingFn& attrs) {
  // The changed set is a new version: its directory is made afresh when first needed.
  set.directory = std::make_shared<IndexDirectory>();
  if (set.values == nullptr) set.values = std::make_shared<ValueTable>();
  for (IndexKind kind : {IndexKind::Eavt, IndexKind::Aevt, IndexKind::Avet, IndexKind::Vaet}) {
    EntryTree& tree = set.of(kind).tree();
    if (tree.empty() && tree.kind() != kind) tree = EntryTree(kind, false);
    tree.keep(set.values);
  }
  AttrCache cache(attrs);
  for (const SharedDatom& sd : datoms) {
    const Datom& d = *sd;
    IndexEntry entry(d);
    set.values->hold(std::span(&entry, 1));
    bool avet = cache(d.a).avet;
    bool ref = d.v.is(DatomKind::Ref);
    for (IndexKind kind : {IndexKind::Eavt, IndexKind::Aevt, IndexKind::Avet, IndexKind::Vaet}) {
      if ((kind == IndexKind::Avet && !avet) || (kind == IndexKind::Vaet && !ref)) continue;
      EntryTree& tree = set.of(kind).tree();
      if (d.added) {
        tree.insert(entry);
      } else {
        tree.erase(entry);
      }
    }
  }
}

}  // namespace tavoro::db
