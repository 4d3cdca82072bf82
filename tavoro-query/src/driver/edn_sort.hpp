// Sorting many EDN values, such as the rendered rows of a query result, in edn_value_cmp order.
#pragma once

#include <memory>
#include <vector>

#include "tavoro/core/edn.hpp"

namespace tavoro::query {

// Sorts `values` by edn_value_cmp, stably: equal values keep their order. The first tokens of
// each value are flattened into a run of 64-bit tokens whose lexicographic order is the order of
// the values (texts and keywords replaced by their ranks among the values' texts and keywords),
// so the sort compares short flat arrays instead of walking nested values again and again; only
// values whose runs agree are compared whole. Values of any depth are flattened without
// recursion.
void stable_sort_edn(std::vector<core::EdnValue>& values);

namespace detail {
class Flattener;
}  // namespace detail

// The sort of stable_sort_edn in two steps, for values made one by one: each value is flattened
// when added, while its memory is fresh, rather than read back once all are made.
class EdnSortKeys {
 public:
  EdnSortKeys();
  ~EdnSortKeys();
  EdnSortKeys(const EdnSortKeys&) = delete;
  EdnSortKeys& operator=(const EdnSortKeys&) = delete;

  void add(const core::EdnValue& value);
  // Sorts `values` as stable_sort_edn does. REQUIRES: `values` are the values added, in the
  // order added, each still alive; called once.
  void sort(std::vector<core::EdnValue>& values);

 private:
  std::unique_ptr<detail::Flattener> flat_;
};

}  // namespace tavoro::query
