// Per-attribute counts of a database value's view, read by the query planner to order clauses.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "tavoro/core/entity_id.hpp"
#include "tavoro/db/index_set.hpp"

namespace tavoro::db {

struct AttrStats {
  std::uint64_t count = 0;              // entries of the attribute
  std::uint64_t distinct_values = 0;    // distinct typed values among them
  std::uint64_t distinct_entities = 0;  // distinct entities among them
  bool is_protected = false;            // the attribute's values are sealed under a class now

  friend bool operator==(const AttrStats&, const AttrStats&) = default;
};

struct PlannerStats {
  // One entry per attribute with at least one datom in the view.
  std::map<std::uint64_t, AttrStats> per_attr;
  std::uint64_t total_datoms = 0;  // entries of the view's EAVT index
  std::uint64_t entity_count = 0;  // distinct entities among them

  friend bool operator==(const PlannerStats&, const PlannerStats&) = default;
};

// The counts of an index set, read from its AEVT runs (the History view's entries carry the tx
// tail, so one (e, a, v) may have several); `is_protected` answers for an attribute id whether
// its values are protected now.
[[nodiscard]] PlannerStats compute_planner_stats(
    const IndexSet& set, const std::function<bool(core::EntityId)>& is_protected);

// The planner's estimate of the datoms a data pattern yields, at least 1. A bound value of a
// protected attribute does not narrow it (equal plaintexts need not have equal sealed forms).
[[nodiscard]] std::uint64_t estimate_datoms(const PlannerStats& stats, bool entity_bound,
                                            std::optional<std::uint64_t> attribute,
                                            bool value_bound);

// PlannerStats { per_attr: {...}, total_datoms: n, entity_count: n }, appended to `out`.
void debug_planner_stats(const PlannerStats& stats, std::string& out);

}  // namespace tavoro::db
