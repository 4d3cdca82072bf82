// Small helpers shared by the parsers of clauses, queries and rules.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tavoro/core/edn.hpp"
#include "tavoro/query/query_error.hpp"

namespace tavoro::query::plan {

template <class T>
using Parsed = std::expected<T, QueryEngineError>;

[[nodiscard]] inline std::unexpected<QueryEngineError> parse_failure(std::string text) {
  return std::unexpected(QueryEngineError::parse(std::move(text)));
}

// A symbol whose text is non-empty and starts with `lead` ('?' for variables, '$' for sources).
[[nodiscard]] inline bool is_symbol_starting(const core::EdnValue& value, char lead) noexcept {
  return value.is(core::EdnKind::Symbol) && !value.as_symbol().empty() &&
         value.as_symbol().front() == lead;
}

[[nodiscard]] inline bool is_source_symbol(const core::EdnValue& value) noexcept {
  return is_symbol_starting(value, '$');
}

// The three full stops that mark collection forms ([?x ...]).
[[nodiscard]] inline bool is_ellipsis(const core::EdnValue& value) noexcept {
  return value.is_symbol("...");
}

[[nodiscard]] inline bool is_list_or_vector(const core::EdnValue& value) noexcept {
  return value.is(core::EdnKind::List) || value.is(core::EdnKind::Vector);
}

// Parses items [first, last) with `parse` in order; the first failure ends the walk.
template <class It, class F>
[[nodiscard]] auto parse_each(It first, It last, F&& parse)
    -> Parsed<std::vector<typename std::invoke_result_t<F&, decltype(*first)>::value_type>> {
  using T = typename std::invoke_result_t<F&, decltype(*first)>::value_type;
  std::vector<T> out;
  out.reserve(static_cast<std::size_t>(last - first));
  for (; first != last; ++first) {
    auto item = parse(*first);
    if (!item) return std::unexpected(std::move(item).error());
    out.push_back(std::move(*item));
  }
  return out;
}

template <class F>
[[nodiscard]] auto parse_each(std::span<const core::EdnValue> items, F&& parse) {
  return parse_each(items.begin(), items.end(), std::forward<F>(parse));
}

}  // namespace tavoro::query::plan
