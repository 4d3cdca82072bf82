// The clause parser's internal entry points. `depth` counts the not and or bodies that enclose
// the value; the parser refuses values past kMaxClauseNesting.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "plan/form.hpp"
#include "tavoro/query/plan/clause.hpp"

namespace tavoro::query::plan {

[[nodiscard]] Parsed<Clause> parse_clause_at(const core::EdnValue& value, std::size_t depth);

// A vector clause whose first element is a list: a predicate or a function.
[[nodiscard]] Parsed<Clause> parse_call_clause(const core::EdnValue& value);

// (not ...), (not-join ...), (or ...) and (or-join ...): `head` is the head symbol's text and
// `rest` the elements after it; the source was taken off before.
[[nodiscard]] Parsed<Clause> parse_not_clause(std::string source, std::string_view head,
                                              std::span<const core::EdnValue> rest,
                                              std::size_t depth);
[[nodiscard]] Parsed<Clause> parse_or_clause(std::string source, std::string_view head,
                                             std::span<const core::EdnValue> rest,
                                             std::size_t depth);

}  // namespace tavoro::query::plan
