// Projection: the rows left by the :where clauses turned into the query's result value.
#pragma once

#include <expected>
#include <span>

#include "tavoro/core/edn.hpp"
#include "tavoro/db/db.hpp"
#include "tavoro/query/exec/protection_view.hpp"
#include "tavoro/query/exec/row.hpp"
#include "tavoro/query/exec/variable_table.hpp"
#include "tavoro/query/plan/query.hpp"
#include "tavoro/query/query_error.hpp"

namespace tavoro::query {

// The result of `query` over `rows` (variables numbered by `table`): each row read at the find
// and :with variables, duplicates dropped, grouped for aggregates when the find spec has any,
// each cell rendered as EDN (values through `db`, pull cells pulled from `db` under `view`),
// rows sorted by EDN order (stable), then packed into the find spec's shape: Relation a vector
// of row vectors, Collection a vector of first values, Tuple the first row as a vector, Scalar
// its first value; with no row, an empty vector or Nil.
//
// Fails, at the first failure in that order, with UnboundVariable (the variable) for a row
// lacking a find or :with variable, with the aggregate's failure, with UnknownSource "$" when a
// cell must be rendered and `db` is null, with Type "pull requires an entity-valued variable"
// for a pull over anything but a ref or a non-negative long, or with the pull's failure.
//
// `rows_distinct` tells that no two rows are equal; the result is the same either way, but
// aggregates over distinct rows may then be kept as running values per group.
[[nodiscard]] std::expected<core::EdnValue, QueryEngineError> project_result(
    const ParsedQuery& query, std::span<const Row> rows, const VariableTable& table,
    const db::Db* db, const ProtectionView& view, bool rows_distinct = false);

}  // namespace tavoro::query
