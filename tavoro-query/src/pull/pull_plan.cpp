// The plans of the patterns a pull walk meets: what each pattern's maps need, worked out once.
#include <algorithm>
#include <numeric>

#include "pull/pull_entries.hpp"

namespace tavoro::query::pulling {

using core::EdnValue;
using core::EntityId;

namespace {

// The ranks of a pattern's entry keys in key order, equal keys sharing one: spec i at i, the
// :db/id key last.
std::vector<std::uint32_t> rank_keys(const PullPattern& pattern, const EdnValue& db_id_key) {
  // The extra slot is for :db/id and is there even when the pattern does not ask for it, so its
  // rank is at the index just past the specs.
  const std::size_t n = pattern.specs.size() + 1;
  auto key = [&](std::size_t i) -> const EdnValue& {
    return i < pattern.specs.size() ? pattern.specs[i].entry_key : db_id_key;
  };
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Indices are sorted, not keys. With keys k2, k1, k2 and a :db/id key k3, where k1 < k2 < k3,
  // the order is 1, 0, 2, 3 and the ranks come out as 1, 0, 1, 2.
  std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) { return key(a) < key(b); });
  std::vector<std::uint32_t> ranks(n);
  std::uint32_t rank = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0 && !(key(order[i]) == key(order[i - 1]))) ++rank;
    ranks[order[i]] = rank;
  }
  return ranks;
}

void ascending_once(std::vector<EntityId>& ids) {
  std::ranges::sort(ids);
  // unique drops only neighbouring repeats, so it relies on the sort before it.
  const auto repeated = std::ranges::unique(ids);
  ids.erase(repeated.begin(), repeated.end());
}

PatternPlan make_plan(const db::Db& db, const PatternRef& pattern, const EdnValue& db_id_key) {
  PatternPlan plan;
  plan.pattern = pattern;
  if (!pattern->wildcard) plan.key_ranks = rank_keys(*pattern, db_id_key);
  plan.traits.reserve(pattern->specs.size());
  for (const PullSpec& spec : pattern->specs) {
    // Pushed before the direction test, so that traits[i] belongs to spec i for Reverse specs too.
    plan.traits.push_back(attribute_traits(db, spec.target.attribute));
    if (spec.target.direction != PullTarget::Direction::Forward) continue;
    plan.forward.push_back(spec.target.attribute);
    const PullNesting& nesting = spec.nesting;
    if (nesting.kind == PullNesting::Kind::Subpattern ||
        (nesting.kind == PullNesting::Kind::Recurse && nesting.depth != 0u))
      plan.nesting.push_back(spec.target.attribute);
  }
  // names_forward does a binary search, which is wrong on an unsorted list.
  ascending_once(plan.forward);
  ascending_once(plan.nesting);
  return plan;
}

}  // namespace

const PatternPlan& PatternPlans::of(const PatternRef& pattern) {
  if (auto it = plans_.find(pattern.get()); it != plans_.end()) return it->second;
  // References to the elements of an unordered_map survive rehashing, so plans handed out earlier
  // stay valid as others are added.
  return plans_.emplace(pattern.get(), make_plan(db_, pattern, db_id_key_)).first->second;
}

void PatternPlans::clear_some() {
  // With 64 plans nothing happens; with 65 all go, including those of patterns still to be met,
  // which are then made again.
  if (plans_.size() > kKeptPlans) plans_.clear();
}

}  // namespace tavoro::query::pulling
