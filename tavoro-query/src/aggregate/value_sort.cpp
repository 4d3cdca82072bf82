#include "tavoro/query/aggregate/value_sort.hpp"

#include <algorithm>
#include <numeric>

#include "builtins/builtin_ops.hpp"
#include "tavoro/query/builtins/compare_values.hpp"

namespace tavoro::query {

using core::DatomValue;

namespace {

// A bottom-up merge sort. compare_values is not transitive for integers and doubles near 2^53,
// so the sort must stay in bounds and terminate whatever `less` answers: each merge step only
// ever asks which of two fronts to take. Stable: on a tie the left run's value goes first.
template <class Less>
void stable_merge_sort(std::vector<DatomValue>& values, Less less) {
  const std::size_t n = values.size();
  if (n < 2) return;
  std::vector<DatomValue> scratch(n);
  std::vector<DatomValue>* src = &values;
  std::vector<DatomValue>* dst = &scratch;
  for (std::size_t width = 1; width < n; width *= 2) {
    for (std::size_t lo = 0; lo < n; lo += 2 * width) {
      const std::size_t mid = std::min(lo + width, n);
      const std::size_t hi = std::min(lo + 2 * width, n);
      std::size_t i = lo;
      std::size_t j = mid;
      std::size_t k = lo;
      while (i < mid && j < hi) {
        (*dst)[k++] = less((*src)[j], (*src)[i]) ? std::move((*src)[j++]) : std::move((*src)[i++]);
      }
      while (i < mid)
        (*dst)[k++] = std::move((*src)[i++]);
      while (j < hi)
        (*dst)[k++] = std::move((*src)[j++]);
    }
    std::swap(src, dst);
  }
  if (src != &values) values.swap(scratch);
}

bool compares_less(const DatomValue& a, const DatomValue& b) {
  // Every pair is comparable once the adjacent pairs were: values that compare at all fall into
  // classes (numbers, or one other kind) that adjacent pairs cannot leave.
  const auto order = compare_values(a, b);
  return order.has_value() && *order < 0;
}

}  // namespace

std::expected<void, QueryEngineError> sort_values(std::vector<DatomValue>& values) {
  if (builtins::first_sealed(values) != nullptr) {
    stable_merge_sort(values, core::datom_value_lt);
    return {};
  }
  for (std::size_t i = 1; i < values.size(); ++i) {
    const auto order = compare_values(values[i - 1], values[i]);
    if (!order.has_value()) return std::unexpected(order.error());
  }
  stable_merge_sort(values, compares_less);
  return {};
}

std::expected<std::vector<DatomValue>, QueryEngineError> distinct_values(
    std::span<const DatomValue> values) {
  // Keep the first occurrence of each value. Grouping positions by the exact order of typed
  // values finds the duplicates in n log n; a stable sort makes the first of each run the first
  // occurrence, and restoring position order keeps what the final stable sort sees unchanged.
  std::vector<std::size_t> positions(values.size());
  std::iota(positions.begin(), positions.end(), std::size_t{0});
  std::ranges::stable_sort(positions, [&](std::size_t a, std::size_t b) {
    return core::datom_value_lt(values[a], values[b]);
  });
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < positions.size(); ++i) {
    if (i == 0 || !datom_value_eq(values[positions[i - 1]], values[positions[i]])) {
      kept.push_back(positions[i]);
    }
  }
  std::ranges::sort(kept);
  std::vector<DatomValue> distinct;
  distinct.reserve(kept.size());
  for (std::size_t position : kept)
    distinct.push_back(values[position]);
  if (auto sorted = sort_values(distinct); !sorted.has_value()) {
    return std::unexpected(sorted.error());
  }
  return distinct;
}

}  // namespace tavoro::query
