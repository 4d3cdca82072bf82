#include "tavoro/query/aggregate/value_sort.hpp"

#include <algorithm>
#include <bit>
#include <numeric>

#include "builtins/builtin_ops.hpp"
#include "tavoro/query/builtins/compare_values.hpp"

namespace tavoro::query {

using core::DatomValue;

namespace {

using Positions = std::vector<std::size_t>;

// A bottom-up merge sort. compare_values is not transitive for integers and doubles near 2^53,
// so the sort must stay in bounds and terminate whatever `less` answers: each merge step only
// ever asks which of two fronts to take. Stable: on a tie the left run's item goes first.
template <class T, class Less>
void stable_merge_sort(std::vector<T>& items, Less less) {
  const std::size_t n = items.size();
  std::vector<T> dst(n);
  for (std::size_t width = 1; width < n; width *= 2) {
    for (std::size_t lo = 0; lo < n; lo += 2 * width) {
      const std::size_t mid = std::min(lo + width, n);
      const std::size_t hi = std::min(lo + 2 * width, n);
      std::size_t i = lo;
      std::size_t j = mid;
      std::size_t k = lo;
      while (i < mid && j < hi)
        dst[k++] = less(items[j], items[i]) ? items[j++] : items[i++];
      while (i < mid)
        dst[k++] = items[i++];
      while (j < hi)
        dst[k++] = items[j++];
    }
    items.swap(dst);
  }
}

// The positions 0..n-1, stably ordered by `less` on positions.
template <class Less>
Positions stable_order(std::size_t n, Less less) {
  Positions order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  stable_merge_sort(order, less);
  return order;
}

// A number read once for sorting: integers compare exactly with integers, anything else by the
// total order of doubles, here as its unsigned 64-bit order key.
struct NumberKey {
  std::int64_t integer = 0;
  std::uint64_t order = 0;
  std::size_t position = 0;
  bool exact = false;
};

NumberKey number_key(const builtins::Numeric& n, std::size_t position) noexcept {
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(n.as_double());
  const std::uint64_t sign = std::uint64_t{1} << 63;
  return {.integer = n.i,
          .order = (bits & sign) != 0 ? ~bits : bits | sign,
          .position = position,
          .exact = n.kind == builtins::Numeric::Kind::Int};
}

bool number_less(const NumberKey& a, const NumberKey& b) noexcept {
  if (a.exact && b.exact) return a.integer < b.integer;
  return a.order < b.order;
}

void permute(std::vector<DatomValue>& values, const Positions& order) {
  std::vector<DatomValue> sorted;
  sorted.reserve(values.size());
  for (std::size_t position : order)
    sorted.push_back(std::move(values[position]));
  values.swap(sorted);
}

void sort_by_total_order(std::vector<DatomValue>& values) {
  permute(values, stable_order(values.size(), [&](std::size_t a, std::size_t b) {
            return core::datom_value_lt(values[a], values[b]);
          }));
}

// REQUIRES: every adjacent pair compares. Values that compare at all fall into classes (the
// numbers, or one other kind) that adjacent pairs cannot leave, so every pair compares, and for a
// class other than the numbers compare_values is the total order of typed values. Numbers are
// read once into sort keys rather than at every comparison.
void sort_comparable(std::vector<DatomValue>& values) {
  if (values.size() < 2) return;
  if (!builtins::numeric_view(values[0]).is_number()) {
    sort_by_total_order(values);
    return;
  }
  std::vector<NumberKey> keys;
  keys.reserve(values.size());
  for (std::size_t i = 0; i < values.size(); ++i)
    keys.push_back(number_key(builtins::numeric_view(values[i]), i));
  stable_merge_sort(keys, number_less);
  Positions order;
  order.reserve(keys.size());
  for (const NumberKey& key : keys)
    order.push_back(key.position);
  permute(values, order);
}

}  // namespace

std::expected<void, QueryEngineError> sort_values(std::vector<DatomValue>& values) {
  if (builtins::first_sealed(values) != nullptr) {
    sort_by_total_order(values);
    return {};
  }
  for (std::size_t i = 1; i < values.size(); ++i) {
    const auto order = compare_values(values[i - 1], values[i]);
    if (!order.has_value()) return std::unexpected(order.error());
  }
  sort_comparable(values);
  return {};
}

std::expected<std::vector<DatomValue>, QueryEngineError> distinct_values(
    std::span<const DatomValue> values) {
  // Keep the first occurrence of each value. Ordering positions by the exact order of typed
  // values finds the duplicates in n log n; the stable order makes the first of each run the
  // first occurrence, and restoring position order keeps what the final stable sort sees.
  const Positions order = stable_order(values.size(), [&](std::size_t a, std::size_t b) {
    return core::datom_value_lt(values[a], values[b]);
  });
  Positions kept;
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i == 0 || !datom_value_eq(values[order[i - 1]], values[order[i]])) {
      kept.push_back(order[i]);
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
