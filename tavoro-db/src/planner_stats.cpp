#include "tavoro/db/planner_stats.hpp"

#include <algorithm>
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

std::uint64_t distinct_values(std::vector<HeldValue>& run, std::vector<HeldValue>& scratch) {
  radix_sort(run, scratch, [](const HeldValue& x) { return x.second; });
  radix_sort(run, scratch, [](const HeldValue& x) { return static_cast<std::uint64_t>(x.first); });
  return static_cast<std::uint64_t>(std::unique(run.begin(), run.end()) - run.begin());
}

}  // namespace

PlannerStats compute_planner_stats(const IndexSet& set,
                                   const std::function<bool(core::EntityId)>& is_protected) {
  PlannerStats stats;
  const EntryTree& aevt = set.of(core::IndexKind::Aevt).tree();
  stats.total_datoms = aevt.size();
  // AEVT holds one run per attribute, entities ascending within it.
  std::vector<HeldValue> run, scratch;
  AttrStats* current = nullptr;
  std::uint64_t last_entity = 0;
  std::uint64_t attr = 0;
  auto finish = [&] {
    if (current != nullptr) current->distinct_values = distinct_values(run, scratch);
    run.clear();
  };
  for (EntryTree::Cursor c = aevt.begin(); c.valid(); c.next()) {
    const IndexEntry& x = c.entry();
    if (current == nullptr || x.a().value != attr) {
      finish();
      attr = x.a().value;
      current = &stats.per_attr[attr];
      current->is_protected = is_protected(x.a());
    }
    if (run.empty() || last_entity != x.e().value) ++current->distinct_entities;
    last_entity = x.e().value;
    ++current->count;
    run.emplace_back(x.kind(), x.slot());
  }
  finish();
  // EAVT groups the entries of one entity.
  bool any = false;
  std::uint64_t prev = 0;
  const EntryTree& eavt = set.of(core::IndexKind::Eavt).tree();
  eavt.for_each_leaf([&](const tree_detail::Leaf& leaf) {
    for (std::uint32_t i = 0; i < leaf.count; ++i) {
      std::uint64_t e = leaf.entries[i].e().value;
      if (!any || e != prev) ++stats.entity_count;
      prev = e;
      any = true;
    }
  });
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
