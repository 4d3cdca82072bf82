#include "tavoro/db/planner_stats.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

namespace tavoro::db {

namespace {

// EAVT keys start with 8 bytes of entity and 8 of attribute; the value follows, then the tail
// when the keys are full.
constexpr std::size_t kIdBytes = 8;
constexpr std::size_t kTailBytes = 8;

std::uint64_t read_be64(std::string_view bytes, std::size_t at) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i)
    v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

std::uint64_t at_least_one(std::uint64_t n) {
  return std::max<std::uint64_t>(n, 1);
}

}  // namespace

PlannerStats compute_planner_stats(const IndexMap& eavt, bool full_keys,
                                   const std::function<bool(core::EntityId)>& is_protected) {
  PlannerStats stats;
  // The sortable form of a value is equal exactly when the typed values are, so the value bytes
  // inside the keys stand for the values. The views point into the index, which outlives them.
  std::unordered_map<std::uint64_t, std::unordered_set<std::string_view>> values;
  std::string_view prev;
  for (IndexCursor c = eavt.begin(); c.valid(); c.next()) {
    std::string_view key = c.key();
    std::uint64_t a = read_be64(key, kIdBytes);
    AttrStats& s = stats.per_attr[a];
    ++s.count;
    ++stats.total_datoms;
    // EAVT groups the keys of one entity, and within it those of one attribute.
    bool new_entity = prev.empty() || prev.substr(0, kIdBytes) != key.substr(0, kIdBytes);
    if (new_entity) ++stats.entity_count;
    if (new_entity || prev.substr(0, 2 * kIdBytes) != key.substr(0, 2 * kIdBytes)) {
      ++s.distinct_entities;
    }
    std::size_t end = key.size() - (full_keys ? kTailBytes : 0);
    values[a].insert(key.substr(2 * kIdBytes, end - 2 * kIdBytes));
    prev = key;
  }
  for (auto& [a, s] : stats.per_attr) {
    s.distinct_values = values[a].size();
    s.is_protected = is_protected(core::EntityId{a});
  }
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
