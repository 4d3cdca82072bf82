// The driver's one call into clause evaluation.
#pragma once

#include <expected>
#include <span>
#include <vector>

#include "tavoro/query/exec/exec_context.hpp"
#include "tavoro/query/exec/row.hpp"
#include "tavoro/query/plan/clause.hpp"
#include "tavoro/query/query_error.hpp"

namespace tavoro::query {

// The rows (taken over) that satisfy every clause of `where`, evaluated in `context` with an
// empty rule stack; the evaluation's failure unchanged.
[[nodiscard]] std::expected<std::vector<Row>, QueryEngineError> evaluate_where(
    ExecContext& context, std::span<const Clause> where, std::vector<Row> rows);

}  // namespace tavoro::query
