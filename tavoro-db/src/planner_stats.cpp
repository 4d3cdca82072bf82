#include "tavoro/db/planner_stats.hpp"

#include <algorithm>
#include <future>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "entry_sort.hpp"

namespace tavoro::db {

namespace {

std::uint64_t at_least_one(std::uint64_t n) {
  return std::max<std::uint64_t>(n, 1);
}

// A value as the index set holds it: equal values have equal slots, referenced ones included
// (the set holds each referenced value once).
using HeldValue = std::pair<core::DatomKind, std::uint64_t>;
using HeldValues = std::vector<HeldValue, BuildAllocator<HeldValue>>;

// The distinct values of the `count` entries from `first` on. Values of one variant whose slots
// span a range of at most a few bits per entry are marked in a bitmap; others are sorted in
// `run` (with `scratch`, both reused from one attribute to the next).
std::uint64_t distinct_values(const EntryTree::Cursor& first, std::uint64_t count, HeldValues& run,
                              HeldValues& scratch) {
  auto each = [&](auto&& fn) {
    EntryTree::Cursor c = first;
    for (std::uint64_t i = 0; i < count; ++i, c.next())
      fn(c.entry());
  };
  SlotRange range;
  each([&](const IndexEntry& x) { range.add(x); });
  if (range.one_kind() && range.high - range.low < 8 * count) {
    std::vector<std::uint64_t, BuildAllocator<std::uint64_t>> seen(
        (range.high - range.low) / 64 + 1, 0);
    std::uint64_t distinct = 0;
    each([&](const IndexEntry& x) {
      std::uint64_t bit = x.slot() - range.low;
      std::uint64_t& word = seen[bit / 64];
      std::uint64_t mask = std::uint64_t{1} << (bit % 64);
      distinct += (word & mask) == 0 ? 1 : 0;
      word |= mask;
    });
    return distinct;
  }
  run.clear();
  run.reserve(count);
  each([&](const IndexEntry& x) { run.emplace_back(x.kind(), x.slot()); });
  radix_sort(run, scratch, [](const HeldValue& x) { return x.second; });
  radix_sort(run, scratch, [](const HeldValue& x) { return static_cast<std::uint64_t>(x.first); });
  return static_cast<std::uint64_t>(std::unique(run.begin(), run.end()) - run.begin());
}

struct ValueCounts {
  std::uint64_t count = 0;
  std::uint64_t distinct = 0;
};

// Entries and distinct values per attribute of an index in which the entries of one attribute
// with equal values lie side by side: AVET (attribute, then value) and VAET (value, then
// attribute). Equal values have equal slots there, so a value starts wherever the variant, the
// slot or the attribute changes.
std::map<std::uint64_t, ValueCounts> counts_by_value(const EntryTree& tree) {
  std::map<std::uint64_t, ValueCounts> out;
  const IndexEntry* prev = nullptr;
  std::uint64_t attr = 0;
  ValueCounts* counts = nullptr;
  tree.for_each_leaf([&](const tree_detail::Leaf& leaf) {
    for (std::uint32_t i = 0; i < leaf.count; ++i) {
      const IndexEntry& x = leaf.entries[i];
      if (counts == nullptr || x.a().value != attr) {
        attr = x.a().value;
        counts = &out[attr];
      }
      ++counts->count;
      if (prev == nullptr || prev->a() != x.a() || prev->kind() != x.kind() ||
          prev->slot() != x.slot())
        ++counts->distinct;
      prev = &x;
    }
  });
  return out;
}

// The entities of EAVT, which groups the entries of one entity.
std::uint64_t entity_count(const EntryTree& eavt) {
  std::uint64_t count = 0;
  bool any = false;
  std::uint64_t prev = 0;
  eavt.for_each_leaf([&](const tree_detail::Leaf& leaf) {
    for (std::uint32_t i = 0; i < leaf.count; ++i) {
      std::uint64_t e = leaf.entries[i].e().value;
      if (!any || e != prev) ++count;
      prev = e;
      any = true;
    }
  });
  return count;
}

}  // namespace

PlannerStats compute_planner_stats(const IndexSet& set,
                                   const std::function<bool(core::EntityId)>& is_protected) {
  PlannerStats stats;
  const EntryTree& aevt = set.of(core::IndexKind::Aevt).tree();
  stats.total_datoms = aevt.size();
  // The walks over AVET, VAET and EAVT run beside the one over AEVT when there are many entries
  // (a thread each costs more than a walk over a few).
  constexpr std::uint64_t kSideBySide = std::uint64_t{1} << 15;
  const auto policy = aevt.size() >= kSideBySide ? std::launch::async : std::launch::deferred;
  auto avet_counts =
      std::async(policy, [&] { return counts_by_value(set.of(core::IndexKind::Avet).tree()); });
  auto vaet_counts =
      std::async(policy, [&] { return counts_by_value(set.of(core::IndexKind::Vaet).tree()); });
  auto entities =
      std::async(policy, [&] { return entity_count(set.of(core::IndexKind::Eavt).tree()); });
  // AEVT holds one run per attribute, entities ascending within it.
  struct Run {
    AttrStats* stats;
    std::uint64_t attr;
    EntryTree::Cursor first;
  };
  std::vector<Run> runs;
  std::uint64_t last_entity = 0;
  for (EntryTree::Cursor c = aevt.begin(); c.valid(); c.next()) {
    const IndexEntry& x = c.entry();
    if (runs.empty() || x.a().value != runs.back().attr) {
      AttrStats* current = &stats.per_attr[x.a().value];
      current->is_protected = is_protected(x.a());
      runs.push_back({current, x.a().value, c});
    }
    AttrStats* current = runs.back().stats;
    if (current->count == 0 || last_entity != x.e().value) ++current->distinct_entities;
    last_entity = x.e().value;
    ++current->count;
  }
  // An attribute whose entries are all in AVET, or all in VAET, has its distinct values counted
  // there; the values of any other are sorted.
  const std::map<std::uint64_t, ValueCounts> by_value[] = {avet_counts.get(), vaet_counts.get()};
  auto counted = [&](std::uint64_t a, std::uint64_t count) -> std::optional<std::uint64_t> {
    for (const auto& counts : by_value) {
      auto it = counts.find(a);
      if (it != counts.end() && it->second.count == count) return it->second.distinct;
    }
    return std::nullopt;
  };
  HeldValues run, scratch;
  for (Run& r : runs) {
    if (auto distinct = counted(r.attr, r.stats->count)) {
      r.stats->distinct_values = *distinct;
      continue;
    }
    r.stats->distinct_values = distinct_values(r.first, r.stats->count, run, scratch);
  }
  stats.entity_count = entities.get();
  return stats;
}

std::uint64_t estimate_datoms(const PlannerStats& stats, bool entity_bound,
                              std::optional<std::uint64_t> attribute, bool value_bound) {
  std::uint64_t per_entity = stats.total_datoms / at_least_one(stats.entity_count);
  if (!attribute) return at_least_one(entity_bound ? per_entity : stats.total_datoms);
  auto it = stats.per_attr.find(*attribute);
  if (it == stats.per_attr.end()) return entity_bound ? at_least_one(per_entity) : 1;
  const AttrStats& s = it->second;
  if (entity_bound) return at_least_one(s.count / at_least_one(s.distinct_entities));
  if (value_bound && !s.is_protected) {
    return at_least_one(s.count / at_least_one(s.distinct_values));
  }
  return at_least_one(s.count);
}

void debug_planner_stats(const PlannerStats& stats, std::string& out) {
  out += "PlannerStats { per_attr: {";
  bool first = true;
  for (const auto& [a, s] : stats.per_attr) {
    out += first ? "" : ", ";
    first = false;
    out += fmt::format(
        "{}: AttrStats {{ count: {}, distinct_values: {}, distinct_entities: {}, protected: {} }}",
        a, s.count, s.distinct_values, s.distinct_entities, s.is_protected);
  }
  out += fmt::format("}}, total_datoms: {}, entity_count: {} }}", stats.total_datoms,
                     stats.entity_count);
}

}  // namespace tavoro::db
