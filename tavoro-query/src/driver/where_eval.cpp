/*
 * Threads one set of rows through a list of clauses: each clause takes the rows the one before it
 * left and returns those that survive it or were extended by it, and the first failure ends the
 * evaluation.
 */
#include "where_eval.hpp"

#include "tavoro/query/exec/call_clause.hpp"
#include "tavoro/query/exec/pattern_scan.hpp"

namespace tavoro::query {
namespace {

std::expected<std::vector<Row>, QueryEngineError> eval_one(ExecContext& context,
                                                           const Clause& clause,
                                                           std::vector<Row> rows) {
  if (const auto* pattern = std::get_if<Clause::DataPattern>(&clause.node))
    return scan_data_pattern(context, *pattern, std::move(rows));
  if (const auto* predicate = std::get_if<Clause::Predicate>(&clause.node))
    return eval_predicate_clause(context, *predicate, std::move(rows));
  if (const auto* function = std::get_if<Clause::Function>(&clause.node))
    return eval_call_clause(context, *function, std::move(rows));
  // Reached for a clause node that is none of the three kinds above. Such a clause goes unreported
  // once no rows are left, as the loop stops before evaluating it.
  return std::unexpected(
      QueryEngineError::unsupported("not, or and rule calls await the clause evaluator"));
}

}  // namespace

// Interim: clauses in written order, data patterns and calls only, until the planned evaluator
// with not, or and rules takes this function's place.
std::expected<std::vector<Row>, QueryEngineError> evaluate_where(ExecContext& context,
                                                                 std::span<const Clause> where,
                                                                 std::vector<Row> rows) {
  sort_rows(rows);
  for (const Clause& clause : where) {
    if (rows.empty()) break;
    auto next = eval_one(context, clause, std::move(rows));
    if (!next) return std::unexpected(std::move(next.error()));
    rows = *std::move(next);
    // Hands the next clause, and the caller after the last one, rows in row order. The order also
    // decides which row's failure comes out first.
    sort_rows(rows);
  }
  return rows;
}

}  // namespace tavoro::query
