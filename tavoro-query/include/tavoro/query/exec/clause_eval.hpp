// The clause loop: a conjunction of where clauses evaluated against a list of rows, with the
// combinators not, not-join, or, or-join and and, and rule calls run to their fixpoint.
//
// Every clause kind that nests a further conjunction (not bodies, or branches, rule bodies) is
// run by one explicit evaluation stack on the heap rather than by recursive calls, so neither
// deep clause nesting nor rules recursing through long chains of data can exhaust the thread's
// stack.
#pragma once

#include <expected>
#include <span>
#include <vector>

#include "tavoro/query/exec/exec_context.hpp"
#include "tavoro/query/exec/pattern_scan.hpp"
#include "tavoro/query/exec/row.hpp"
#include "tavoro/query/exec/rule_key.hpp"
#include "tavoro/query/plan/clause.hpp"
#include "tavoro/query/query_error.hpp"

namespace tavoro::query {

// The rows that satisfy every clause of `clauses`, each extended by the variables they bind.
//
// The clauses are ordered once by plan_clauses from the variables every input row binds, then
// run in that order, each turning the row list into the next; after each the list is sorted by
// row_order without duplicates, and an empty list ends the loop at once (later clauses are not
// evaluated and cannot fail). The first clause runs even on an empty list; with no clauses the
// rows come back as given, unsorted.
//
// `rows` is taken over. `stack` holds the rule calls already being evaluated (empty for the
// query's own :where clauses); a rule call made with no rule call active, or inside a not
// body, runs its key to a fixpoint and charges one unit of fuel per pass that added a tuple.
// Fails with the first failure of a clause in plan order (see the clause evaluators), and with
// the rule failures: Type "bad rule argument {}", Unsupported "unknown rule {}", Arity "rule {}
// expects {} arguments", UnboundVariable "rule {} requires its first {} arguments bound" or a
// head variable's name, FuelExhausted after a changed pass with no fuel left or once the run is
// cancelled. Rows are discarded on failure; the memo keeps what was derived.
[[nodiscard]] std::expected<std::vector<Row>, QueryEngineError> eval_clauses(
    ExecContext& context, std::span<const Clause> clauses, std::vector<Row> rows,
    const RuleStack& stack = {});

// The rows of eval_clauses for the query's own :where clauses, with the same failures and
// charges, but in no particular order and possibly repeated when they all bind the same
// variables (sorted as eval_clauses sorts them otherwise): for callers that collect them into
// a set. When `distinct` is given, it is set to whether the rows are known to hold no two equal
// rows (false when they may).
//
// With `sink`, when the last clause in plan order is a data pattern over rows that bind alike and
// whose matches are known distinct, its matches may go to the sink instead (see
// PlannedScans::scan_matches): when the sink takes them all, the rows it was given come back
// instead of the matches, for the values it borrowed from them. Charges and failures are the
// same either way.
[[nodiscard]] std::expected<std::vector<Row>, QueryEngineError> eval_clauses_in_any_order(
    ExecContext& context, std::span<const Clause> clauses, std::vector<Row> rows,
    bool* distinct = nullptr, MatchSink* sink = nullptr);

}  // namespace tavoro::query
