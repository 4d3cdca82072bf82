/*
 * Splits the find elements of a grouped projection into key and aggregates, and puts finished
 * groups in key order. Groups carry ids instead of values, so ordering first turns each column's
 * ids into ranks, then compares groups by their ranks alone. Values are therefore compared only
 * while a column's distinct values are ranked, however many groups share them.
 */
#include "driver/group_keys.hpp"

#include <algorithm>
#include <numeric>

namespace tavoro::query::detail {

std::optional<GroupedElements> grouped_elements(std::span<const FindElement> elements) {
  GroupedElements out;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const auto* aggregate = std::get_if<FindElement::Aggregate>(&elements[i].node);
    if (aggregate == nullptr) {
      out.keys.push_back(i);
      continue;
    }
    auto running = RunningAggregate::of(aggregate->name, aggregate->count);
    // One aggregate without a running form rejects the whole split.
    if (!running) return std::nullopt;
    out.aggregated.push_back(i);
    out.fresh.push_back(*running);
  }
  return out;
}

// The positions of `values` ordered by datom_value_cmp; the values are distinct.
std::vector<std::uint32_t> value_ranks(const std::vector<const DatomValue*>& values) {
  std::vector<std::uint32_t> order(values.size());
  std::iota(order.begin(), order.end(), 0u);
  std::ranges::sort(order, [&](std::uint32_t a, std::uint32_t b) {
    return core::datom_value_cmp(*values[a], *values[b]) < 0;
  });
  // Inverts the order, from the position at each rank to the rank of each position: values 30, 10,
  // 20 give order 1, 2, 0 and rank 2, 0, 1.
  std::vector<std::uint32_t> rank(values.size());
  for (std::size_t i = 0; i < order.size(); ++i)
    rank[order[i]] = static_cast<std::uint32_t>(i);
  return rank;
}
std::vector<std::uint32_t> groups_in_key_order(std::span<const DistinctValues> key_values,
                                               std::span<const std::uint32_t> group_keys,
                                               std::size_t groups) {
  // Keys are compared by the ranks of their values.
  std::vector<std::vector<std::uint32_t>> ranks;
  for (const DistinctValues& values : key_values)
    ranks.push_back(value_ranks(values.distinct()));
  const std::size_t width = key_values.size();
  std::vector<std::uint32_t> ranked(group_keys.size());
  // Ids lie group after group, so the remainder is the column. Without columns group_keys is empty
  // and the remainder is never taken.
  for (std::size_t at = 0; at < group_keys.size(); ++at)
    ranked[at] = ranks[at % width][group_keys[at]];
  std::vector<std::uint32_t> order(groups);
  std::iota(order.begin(), order.end(), 0u);
  if (width > 0) {
    std::ranges::sort(order, [&](std::uint32_t a, std::uint32_t b) {
      return std::ranges::lexicographical_compare(
          std::span(ranked).subspan(std::size_t{a} * width, width),
          std::span(ranked).subspan(std::size_t{b} * width, width));
    });
  }
  return order;
}

}  // namespace tavoro::query::detail
