#include "tavoro/db/index_set.hpp"

#include <algorithm>
#include <future>
#include <iterator>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "entry_sort.hpp"
#include "index_directory.hpp"
#include "side_by_side.hpp"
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

// Orders `v` by entity, stably. A transaction's datoms mostly come grouped by entity in
// ascending order, so a log is often a few ascending runs: those are merged by
// std::inplace_merge, which takes a temporary buffer from the heap for each merge when it can
// (as long as the shorter run) and merges more slowly without one. Other logs take radix passes
// through `scratch`.
void sort_by_entity(EntryBuffer& v, EntryBuffer& scratch) {
  constexpr std::size_t kFewRuns = 8;
  auto by_entity = [](const IndexEntry& x, const IndexEntry& y) {
    return x.e().value < y.e().value;
  };
  std::vector<std::size_t> run_ends;
  for (std::size_t i = 1; i < v.size() && run_ends.size() < kFewRuns; ++i) {
    if (by_entity(v[i], v[i - 1])) run_ends.push_back(i);
  }
  if (run_ends.size() >= kFewRuns) {
    radix_sort(v, scratch, [](const IndexEntry& x) { return x.e().value; });
    return;
  }
  run_ends.push_back(v.size());
  for (std::size_t r = 1; r < run_ends.size(); ++r)
    std::inplace_merge(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(run_ends[r - 1]),
                       v.begin() + static_cast<std::ptrdiff_t>(run_ends[r]), by_entity);
}

// Moves the first kept[p] entries of each range [bounds[p], bounds[p + 1]) of `v` together, in
// order, and drops the rest.
void join_ranges(EntryBuffer& v, const std::vector<std::size_t>& bounds,
                 const std::vector<std::size_t>& kept) {
  std::size_t to = 0;
  for (std::size_t p = 0; p < kept.size(); ++p) {
    if (to != bounds[p])
      std::copy_n(v.begin() + static_cast<std::ptrdiff_t>(bounds[p]), kept[p],
                  v.begin() + static_cast<std::ptrdiff_t>(to));
    to += kept[p];
  }
  v.resize(to);
}

// The EAVT entries of the chosen datoms: of each run of equal keys the last recorded one wins,
// and is kept when keep(entry) says so. A stable sort by entity keeps the log order within an
// entity, whose few entries are then ordered by comparison, in ranges of whole entities side by
// side. Works in place.
template <class Keep>
EntryBuffer eavt_entries(EntryBuffer chosen, EntryBuffer& scratch, bool full, Keep&& keep) {
  auto less = [full](const IndexEntry& x, const IndexEntry& y) {
    return entry_cmp<IndexKind::Eavt>(x, y, full) < 0;
  };
  auto entity = [](const IndexEntry& x) { return x.e().value; };
  sort_by_entity(chosen, scratch);
  std::span<IndexEntry> all(chosen);
  auto bounds = split_bounds(
      all.size(), [&](std::size_t at) { return entity(all[at]) != entity(all[at - 1]); });
  std::vector<std::size_t> kept(bounds.size() - 1);
  run_ranges(bounds, [&](std::size_t p, std::size_t from, std::size_t to) {
    std::span<IndexEntry> part = all.subspan(from, to - from);
    for_each_run(part, entity, [&](std::span<IndexEntry> run) { stable_sort_run(run, less); });
    std::size_t n = 0;
    for (std::size_t i = 0; i < part.size(); ++i) {
      bool last = i + 1 == part.size() || less(part[i], part[i + 1]);
      if (last && keep(part[i])) part[n++] = part[i];
    }
    kept[p] = n;
  });
  join_ranges(chosen, bounds, kept);
  return chosen;
}

// The place of an attribute among the distinct attributes of some entries, ascending; entries
// come in runs of one attribute, so the last answer is kept.
class AttrSlots {
 public:
  explicit AttrSlots(const std::vector<std::uint64_t>& attrs) : attrs_(attrs) {}
  std::size_t operator()(std::uint64_t a) {
    if (!any_ || a != last_a_) {
      last_slot_ = static_cast<std::size_t>(std::lower_bound(attrs_.begin(), attrs_.end(), a) -
                                            attrs_.begin());
      last_a_ = a;
      any_ = true;
    }
    return last_slot_;
  }

 private:
  const std::vector<std::uint64_t>& attrs_;
  std::size_t last_slot_ = 0;
  std::uint64_t last_a_ = 0;
  bool any_ = false;
};

// The distinct attributes of `entries` added to the ascending `attrs`; each entity repeats them,
// so a new one is rare.
void add_attrs(std::span<const IndexEntry> entries, std::vector<std::uint64_t>& attrs) {
  std::uint64_t seen = 0;
  bool any = false;
  for (const IndexEntry& x : entries) {
    std::uint64_t a = x.a().value;
    if (any && a == seen) continue;
    seen = a;
    any = true;
    auto at = std::lower_bound(attrs.begin(), attrs.end(), a);
    if (at == attrs.end() || *at != a) attrs.insert(at, a);
  }
}

// AEVT orders by attribute, then exactly as EAVT does (entity, value, tail): distributing the
// EAVT order by attribute id, stably, gives it without comparing values. Databases have few
// attributes, so this is a counting sort, which writes each entry straight into the leaves. Each
// range of EAVT counts and places its own entries side by side: a range's entries of one
// attribute go after those of the ranges before it.
EntryTree aevt_tree(std::span<const IndexEntry> eavt, bool full) {
  auto bounds = split_bounds(eavt.size(), [](std::size_t) { return true; });
  std::size_t parts = bounds.size() - 1;
  auto part = [&](std::size_t p) { return eavt.subspan(bounds[p], bounds[p + 1] - bounds[p]); };
  std::vector<std::vector<std::uint64_t>> part_attrs(parts);
  run_ranges(bounds,
             [&](std::size_t p, std::size_t, std::size_t) { add_attrs(part(p), part_attrs[p]); });
  std::vector<std::uint64_t> attrs;
  for (const auto& mine : part_attrs) {
    for (std::uint64_t a : mine) {
      auto at = std::lower_bound(attrs.begin(), attrs.end(), a);
      if (at == attrs.end() || *at != a) attrs.insert(at, a);
    }
  }
  // next[p][s]: where range p's next entry of attribute s goes.
  std::vector<std::vector<std::size_t>> next(parts, std::vector<std::size_t>(attrs.size(), 0));
  run_ranges(bounds, [&](std::size_t p, std::size_t, std::size_t) {
    AttrSlots slot(attrs);
    for (const IndexEntry& x : part(p))
      ++next[p][slot(x.a().value)];
  });
  std::size_t at = 0;
  for (std::size_t s = 0; s < attrs.size(); ++s) {
    for (std::size_t p = 0; p < parts; ++p)
      at += std::exchange(next[p][s], at);
  }
  EntryTree::Filler out(IndexKind::Aevt, full, eavt.size());
  run_ranges(bounds, [&](std::size_t p, std::size_t, std::size_t) {
    AttrSlots slot(attrs);
    std::vector<std::size_t>& mine = next[p];
    for (const IndexEntry& x : part(p))
      out[mine[slot(x.a().value)]++] = x;
  });
  return std::move(out).finish(eavt.size());
}

// The referenced values among entries ranked in value order: the rank of a slot is its place
// among the distinct held values (equal values share one slot). `each(fn)` calls fn on each
// entry; the entries stay where they are while the ranks are used.
class ValueRanks {
 public:
  template <class Each>
  explicit ValueRanks(Each&& each) {
    // A referenced slot is the address of its held value, which knows its own variant: the
    // distinct slots are found by sorting the slots alone, as integers.
    std::vector<std::uint64_t, BuildAllocator<std::uint64_t>> held, scratch;
    each([&](const IndexEntry& x) {
      if (x.referenced()) held.push_back(x.slot());
    });
    radix_sort(held, scratch, [](std::uint64_t slot) { return slot; });
    held.erase(std::unique(held.begin(), held.end()), held.end());
    auto value = [](std::uint64_t slot) { return reinterpret_cast<const core::DatomValue*>(slot); };
    std::sort(held.begin(), held.end(), [&](std::uint64_t x, std::uint64_t y) {
      return core::datom_value_cmp(*value(x), *value(y)) < 0;
    });
    slots_.reserve(held.size());
    for (std::size_t i = 0; i < held.size(); ++i)
      slots_.emplace_back(held[i], i);
    std::sort(slots_.begin(), slots_.end());
  }
  // Distinct values ranked.
  [[nodiscard]] std::size_t size() const noexcept { return slots_.size(); }
  // REQUIRES: x is referenced and among the entries ranked.
  [[nodiscard]] std::uint64_t rank(const IndexEntry& x) const {
    return std::lower_bound(slots_.begin(), slots_.end(), std::pair(x.slot(), std::uint64_t{0}))
        ->second;
  }

 private:
  std::vector<std::pair<std::uint64_t, std::uint64_t>> slots_;
};

// Entries in AEVT order (attribute, entity, value, tail) into value order, stably, so entities
// and tails stay ascending within equal values: radix passes by value slot (or rank), then by
// variant. Returns where the sorted entries are, `v` or the front of `scratch`.
std::span<IndexEntry> sort_by_value(std::span<IndexEntry> v, std::span<IndexEntry> scratch) {
  ValueRanks ranks([&](auto&& fn) {
    for (const IndexEntry& x : v)
      fn(x);
  });
  auto by_rank = [&](const IndexEntry& x) { return x.referenced() ? ranks.rank(x) : x.slot(); };
  auto by_kind = [](const IndexEntry& x) { return static_cast<std::uint64_t>(x.kind()); };
  std::span<IndexEntry> sorted = v;
  std::span<IndexEntry> other = scratch.first(v.size());
  auto pass = [&](auto&& key) {
    if (radix_sort(sorted, other, key).data() != sorted.data()) std::swap(sorted, other);
  };
  pass(by_rank);
  pass(by_kind);
  return sorted;
}

IndexMap held_map(const IndexSet& set, EntryTree tree) {
  tree.keep(set.values);
  return IndexMap(std::move(tree));
}

// The entries of a tree by position, for walks over parts of it.
class Positions {
 public:
  explicit Positions(const EntryTree& tree) {
    std::size_t at = 0;
    tree.for_each_leaf([&](const tree_detail::Leaf& leaf) {
      leaves_.push_back(&leaf);
      starts_.push_back(at);
      at += leaf.count;
    });
  }
  // Calls fn(entry) for the n entries from position `from` on, in order.
  template <class Fn>
  void walk(std::size_t from, std::size_t n, Fn&& fn) const {
    auto l = static_cast<std::size_t>(std::upper_bound(starts_.begin(), starts_.end(), from) -
                                      starts_.begin()) -
             1;
    for (std::size_t i = from - starts_[l]; n > 0; ++l, i = 0) {
      const tree_detail::Leaf& leaf = *leaves_[l];
      std::size_t take = std::min<std::size_t>(leaf.count - i, n);
      for (const IndexEntry& x : std::span(leaf.entries).subspan(i, take))
        fn(x);
      n -= take;
    }
  }

 private:
  std::vector<const tree_detail::Leaf*> leaves_;
  std::vector<std::size_t> starts_;
};

// Writes the n entries that each(fn) visits, in AEVT order, to out[offset, offset + n) in value
// order, stably. Values of one variant that span a range of few keys (small numbers, entity ids
// of one partition, referenced values by rank) take a counting sort straight into the leaves;
// others are sorted in an array of their own and copied there.
template <class Each>
void place_by_value(Each&& each, std::size_t n, EntryTree::Filler& out, std::size_t offset) {
  if (n == 0) return;
  SlotRange range;
  each([&](const IndexEntry& x) { range.add(x); });
  if (range.one_kind() && n < std::numeric_limits<std::uint32_t>::max()) {
    std::optional<ValueRanks> ranks;
    std::uint64_t low = range.low;
    std::uint64_t spread = range.high - low;
    if (is_referenced_kind(range.kind())) {
      ranks.emplace(each);
      spread = ranks->size() - 1;
      low = 0;
    }
    if (spread <= 2 * n + 1024) {
      auto key = [&](const IndexEntry& x) {
        return static_cast<std::size_t>((ranks ? ranks->rank(x) : x.slot()) - low);
      };
      std::vector<std::uint32_t, BuildAllocator<std::uint32_t>> next(spread + 2, 0);
      each([&](const IndexEntry& x) { ++next[key(x) + 1]; });
      for (std::size_t i = 1; i < next.size(); ++i)
        next[i] += next[i - 1];
      each([&](const IndexEntry& x) { out[offset + next[key(x)]++] = x; });
      return;
    }
  }
  EntryBuffer in(n);
  EntryBuffer scratch(n);
  std::size_t at = 0;
  each([&](const IndexEntry& x) { in[at++] = x; });
  std::span<IndexEntry> sorted = sort_by_value(in, scratch);
  for (std::size_t i = 0; i < n; ++i)
    out[offset + i] = sorted[i];
}

// AVET, of the entries of AVET attributes ordered (a, v, e), and VAET, of those with ref values
// ordered (v, a, e), from the AEVT entries: both are AEVT's order sorted stably by value, AVET
// one attribute at a time. They are built side by side.
void avet_vaet_maps(IndexSet& set, bool full, const EntryTree& aevt, const AttrIndexingFn& attrs) {
  // The runs of equal attributes in AEVT.
  struct Run {
    std::size_t from = 0;
    std::size_t count = 0;
    std::size_t refs = 0;
    bool avet = false;
  };
  std::vector<Run> runs;
  {
    AttrCache cache(attrs);
    std::uint64_t a = 0;
    std::size_t at = 0;
    aevt.for_each_leaf([&](const tree_detail::Leaf& leaf) {
      for (const IndexEntry& x : std::span(leaf.entries).first(leaf.count)) {
        if (runs.empty() || x.a().value != a) {
          a = x.a().value;
          runs.push_back({.from = at, .avet = cache(x.a()).avet});
        }
        ++runs.back().count;
        runs.back().refs += x.kind() == DatomKind::Ref ? 1 : 0;
        ++at;
      }
    });
  }
  const Positions positions(aevt);
  auto avet_tree = [&] {
    std::size_t count = 0;
    for (const Run& run : runs)
      count += run.avet ? run.count : 0;
    EntryTree::Filler out(IndexKind::Avet, full, count);
    std::size_t at = 0;
    for (const Run& run : runs) {
      if (!run.avet) continue;
      auto each = [&](auto&& fn) { positions.walk(run.from, run.count, fn); };
      place_by_value(each, run.count, out, at);
      at += run.count;
    }
    return held_map(set, std::move(out).finish(count));
  };
  auto avet = std::async(std::launch::async, avet_tree);
  std::size_t refs = 0;
  for (const Run& run : runs)
    refs += run.refs;
  EntryTree::Filler out(IndexKind::Vaet, full, refs);
  auto each = [&](auto&& fn) {
    for (const Run& run : runs) {
      if (run.refs == 0) continue;
      positions.walk(run.from, run.count, [&](const IndexEntry& x) {
        if (x.kind() == DatomKind::Ref) fn(x);
      });
    }
  };
  place_by_value(each, refs, out, 0);
  set.of(IndexKind::Vaet) = held_map(set, std::move(out).finish(refs));
  set.of(IndexKind::Avet) = avet.get();
}

template <class Keep>
IndexSet build_set(bool full, EntryBuffer chosen, Keep&& keep, const AttrIndexingFn& attrs,
                   std::shared_ptr<ValueTable> values) {
  IndexSet set;
  set.values = values != nullptr ? std::move(values) : std::make_shared<ValueTable>();
  set.directory = std::make_shared<IndexDirectory>();
  EntryBuffer eavt;
  {
    EntryBuffer scratch;
    eavt = eavt_entries(std::move(chosen), scratch, full, keep);
  }
  auto aevt = std::async(std::launch::async, [&] { return held_map(set, aevt_tree(eavt, full)); });
  set.of(IndexKind::Eavt) = held_map(set, EntryTree::from_sorted(IndexKind::Eavt, full, eavt));
  set.of(IndexKind::Aevt) = aevt.get();
  // Its memory is free for the leaves of AVET and VAET.
  eavt = EntryBuffer();
  avet_vaet_maps(set, full, set.of(IndexKind::Aevt).tree(), attrs);
  return set;
}

}  // namespace

void append_current_key(IndexKind kind, const Datom& datom, std::string& out) {
  core::append_index_key(kind, datom, out);
  out.resize(out.size() - kTailBytes);
}

IndexSet build_index_set(const RecordedDatoms& recorded, const View& view,
                         const AttrIndexingFn& attrs) {
  // The entries of the datoms `take` chooses, in log order. The log is read in ranges of whole
  // chunks side by side, each written where its range starts and then moved together.
  auto chosen_entries = [&](auto&& take) {
    EntryBuffer chosen(recorded.size());
    auto bounds =
        split_bounds(recorded.size(), [](std::size_t at) { return at % DatomLog::kChunk == 0; });
    std::vector<std::size_t> kept(bounds.size() - 1);
    auto entries = recorded.entries();
    run_ranges(bounds, [&](std::size_t p, std::size_t from, std::size_t to) {
      auto mine = take;  // a copy per thread
      auto out = chosen.begin() + static_cast<std::ptrdiff_t>(from);
      auto at = entries.from(from);
      for (std::size_t i = from; i < to; ++i, ++at) {
        IndexEntry x = *at;
        if (mine(x)) *out++ = x;
      }
      kept[p] = static_cast<std::size_t>(out - chosen.begin()) - from;
    });
    join_ranges(chosen, bounds, kept);
    return chosen;
  };
  // The log's entries point at its held values, which the indexes share.
  if (view.kind == ViewKind::History) {
    // Every datom under its full key; a datom recorded twice keeps one entry.
    EntryBuffer chosen = chosen_entries([cache = AttrCache(attrs)](const IndexEntry& x) mutable {
      return !cache(x.a()).no_history;
    });
    return build_set(
        true, std::move(chosen), [](const IndexEntry&) { return true; }, attrs, recorded.values());
  }
  // The net view: for each (e, a, v) the latest datom in the view's range decides, and the key
  // is in the view when that datom is an assertion (of a basis above t, under Since).
  EntryBuffer chosen = chosen_entries([&view](const IndexEntry& x) {
    return view.kind != ViewKind::AsOf || x.tx().tx_t() <= view.t;
  });
  auto keep = [&view](const IndexEntry& x) {
    return x.added() && (view.kind != ViewKind::Since || x.tx().tx_t() > view.t);
  };
  return build_set(false, std::move(chosen), keep, attrs, recorded.values());
}

void upkeep_index_set(IndexSet& set, std::span<const IndexEntry> entries,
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
  for (IndexEntry entry : entries) {
    // Equal values must share one slot within the set: hold the value in the set's table (a
    // value the table already holds keeps its slot).
    if (entry.referenced()) set.values->hold(std::span(&entry, 1));
    bool avet = cache(entry.a()).avet;
    bool ref = entry.kind() == DatomKind::Ref;
    for (IndexKind kind : {IndexKind::Eavt, IndexKind::Aevt, IndexKind::Avet, IndexKind::Vaet}) {
      if ((kind == IndexKind::Avet && !avet) || (kind == IndexKind::Vaet && !ref)) continue;
      EntryTree& tree = set.of(kind).tree();
      if (entry.added()) {
        tree.insert(entry);
      } else {
        tree.erase(entry);
      }
    }
  }
}

void upkeep_index_set(IndexSet& set, std::span<const SharedDatom> datoms,
                      const AttrIndexingFn& attrs) {
  std::vector<IndexEntry> entries;
  entries.reserve(datoms.size());
  for (const SharedDatom& d : datoms)
    entries.emplace_back(*d);
  upkeep_index_set(set, entries, attrs);
}

}  // namespace tavoro::db
