// The query parser: a Datalog query in map form {:find [...] :with [...] :in [...] :where [...]}
// or vector form [:find ... :with ... :in ... :where ...] becomes a ParsedQuery. Nothing is
// evaluated and no database is consulted.
#pragma once

#include <expected>

#include "tavoro/core/edn.hpp"
#include "tavoro/query/plan/query.hpp"
#include "tavoro/query/query_error.hpp"

namespace tavoro::query {

// Parses :find, :with, :in and :where in that order (first failure wins; other keys are
// ignored; in a vector query the first section of a repeated keyword wins), then runs
// assemble_query. Failures are Parse, except the variable check's UnboundVariable.
[[nodiscard]] std::expected<ParsedQuery, QueryEngineError> parse_query(const core::EdnValue& query);

// ?x, (pull ?e pattern), (name ?x) or (name n ?x). Fails with Parse.
[[nodiscard]] std::expected<FindElement, QueryEngineError> parse_find_element(
    const core::EdnValue& value);

// $name, %, ?x, [?a ?b], [?x ...] or [[?a ?b]]. Fails with Parse.
[[nodiscard]] std::expected<InBinding, QueryEngineError> parse_in_binding(
    const core::EdnValue& value);

// The variable check: every find element's variable, then every :with variable, must be bound
// by an :in binding or mentioned by a :where clause (UnboundVariable with the first name that is
// not); then check_or_branches on each :where clause in order.
[[nodiscard]] std::expected<void, QueryEngineError> assemble_query(const ParsedQuery& query);

}  // namespace tavoro::query
