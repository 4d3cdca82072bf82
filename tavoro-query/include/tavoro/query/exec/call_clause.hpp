// Call clauses: predicates [(name args...)] that keep or drop rows, and functions
// [(name args...) binding] that bind their result into rows. Names go to the builtins first,
// then to the run's function extension; missing?, get-else and ground are special forms (see
// special_forms.hpp) with their own argument rules.
#pragma once

#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "tavoro/core/datom_value.hpp"
#include "tavoro/query/exec/call_result.hpp"
#include "tavoro/query/exec/exec_context.hpp"
#include "tavoro/query/exec/row.hpp"
#include "tavoro/query/exec/variable_table.hpp"
#include "tavoro/query/plan/clause.hpp"
#include "tavoro/query/plan/term.hpp"
#include "tavoro/query/query_error.hpp"

namespace tavoro::query {

// The rows the predicate keeps, in their order (taken over). A call must answer a test or a
// boolean scalar, else Type "{name} is not a predicate". missing? is its special form. Fails
// with the first failure of an argument (resolve_call_args), of the call, or of the special
// form.
[[nodiscard]] std::expected<std::vector<Row>, QueryEngineError> eval_predicate_clause(
    ExecContext& context, const Clause::Predicate& clause, std::vector<Row> rows);

// eval_predicate_clause for distinct rows in no particular order: the same rows pass, in their
// order. A builtin is pure, so it runs on the rows as they come; only when some row fails are
// they put in row order and the predicate run again, so that the failure is the one
// eval_predicate_clause reports for the sorted rows. Any other predicate sorts them first.
[[nodiscard]] std::expected<std::vector<Row>, QueryEngineError> eval_predicate_clause_unordered(
    ExecContext& context, const Clause::Predicate& clause, std::vector<Row> rows);

// True when the predicate runs on rows in any order (see eval_predicate_clause_unordered)
// without sorting them first.
[[nodiscard]] bool predicate_runs_unordered(const Clause::Predicate& clause) noexcept;

// The rows the function's result binds (see bind_call_result), row by row in order (taken
// over); a test result binds as a boolean. get-else and ground are its special forms. Fails with
// the first failure of an argument, of the call, of the binding, or of the special form.
[[nodiscard]] std::expected<std::vector<Row>, QueryEngineError> eval_call_clause(
    ExecContext& context, const Clause::Function& clause, std::vector<Row> rows);

// The result of calling `name`: a builtin when the name is one; else the extension's answer
// when the context has an extension that does not decline; else the builtins' unknown-name
// failure. Failures of builtins and extension come back unchanged.
[[nodiscard]] std::expected<CallResult, QueryEngineError> call_function(
    ExecContext& context, std::string_view name, std::span<const core::DatomValue> values);

// Appends to `out` the rows `result` binds into `row` through `binding` (variables numbered by
// `table`): a scalar binds a test as a boolean or a scalar's value; a tuple binds a collection
// position by position (nothing when the lengths differ); a collection target binds one row per
// value (a blank target: the row once when there is any value); a relation binds one row per
// tuple of its length. A value that does not unify with the row's own adds no row. Any other
// pairing fails with Type "binding form does not fit result {}" (the result's debug form); a
// target the table lacks fails with UnboundVariable.
[[nodiscard]] std::expected<void, QueryEngineError> bind_call_result(const VariableTable& table,
                                                                     const Row& row,
                                                                     const BindingForm& binding,
                                                                     const CallResult& result,
                                                                     std::vector<Row>& out);

}  // namespace tavoro::query
