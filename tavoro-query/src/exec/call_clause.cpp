/*
 * Evaluates call clauses: works out the arguments for each row, makes the call, then keeps or
 * drops the row by its verdict or extends it with the bound result. Special forms branch off to
 * evaluators of their own; other calls go through call_each_row, which plans the arguments once
 * and stops at the first failing row. Ordering comparisons on longs take a shorter path in
 * test_each_row that makes no call. The unordered predicate form accepts rows in any order and
 * goes back to sorted evaluation when a failure has to be reported.
 */
#include "tavoro/query/exec/call_clause.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "builtins/builtin_ops.hpp"
#include "tavoro/core/message.hpp"
#include "tavoro/query/builtins/builtins.hpp"
#include "tavoro/query/exec/call_args.hpp"
#include "tavoro/query/exec/special_forms.hpp"

namespace tavoro::query {

using core::DatomKind;
using core::DatomValue;

namespace {

// There are two kinds of absence: an empty id inside a success is a target that binds nothing,
// while a named variable the table lacks is an error.
std::expected<std::optional<VarId>, QueryEngineError> target_id(const VariableTable& table,
                                                                const BindingTarget& target) {
  if (!target) return std::optional<VarId>{};
  if (const auto id = table.find(*target)) return std::optional<VarId>{*id};
  return std::unexpected(QueryEngineError::unbound_variable(*target));
}

std::expected<std::vector<std::optional<VarId>>, QueryEngineError> target_ids(
    const VariableTable& table, const std::vector<BindingTarget>& targets) {
  std::vector<std::optional<VarId>> ids;
  ids.reserve(targets.size());
  for (const auto& target : targets) {
    auto id = target_id(table, target);
    if (!id) return std::unexpected(std::move(id.error()));
    ids.push_back(*id);
  }
  return ids;
}

QueryEngineError does_not_fit(const CallResult& result) {
  return QueryEngineError::type(core::render_message("binding form does not fit result {}",
                                                     call_result_debug_string(result)));
}

// An absent row is dropped without an error, so a binding that yields no row acts as a filter on
// the clause's output.
void push(std::optional<Row> row, std::vector<Row>& out) {
  if (row) out.push_back(std::move(*row));
}

std::expected<void, QueryEngineError> bind_scalar(const VariableTable& table, const Row& row,
                                                  const BindingForm::Scalar& binding,
                                                  const CallResult& result, std::vector<Row>& out) {
  const DatomValue* value = nullptr;
  // Declared at this level because `value` may point at it until the bind at the end.
  DatomValue verdict;
  if (const auto* test = std::get_if<CallResult::Test>(&result.node)) {
    verdict = DatomValue::boolean(test->value);
    value = &verdict;
  } else if (const auto* scalar = std::get_if<CallResult::Scalar>(&result.node)) {
    value = &scalar->value;
  } else {
    return std::unexpected(does_not_fit(result));
  }
  auto id = target_id(table, binding.var);
  if (!id) return std::unexpected(std::move(id.error()));
  // Needs binding.var to name a variable: target_id succeeds with an empty id for a blank target,
  // and the second dereference requires one.
  push(bind_variable(row, **id, *value), out);
  return {};
}

std::expected<void, QueryEngineError> bind_coll(const VariableTable& table, const Row& row,
                                                const BindingForm::Coll& binding,
                                                const CallResult& result, std::vector<Row>& out) {
  const auto* coll = std::get_if<CallResult::Coll>(&result.node);
  if (coll == nullptr) return std::unexpected(does_not_fit(result));
  auto id = target_id(table, binding.target);
  if (!id) return std::unexpected(std::move(id.error()));
  // A target that binds nothing only asks whether the collection has an element: for the values 1,
  // 2, 3 the row goes on once, not three times.
  if (!*id) {
    if (!coll->values.empty()) out.push_back(row);
    return {};
  }
  // One output row for each value that binds, in the collection's order. Equal values are not
  // merged here, and an empty collection yields no row.
  for (const auto& value : coll->values)
    push(bind_variable(row, **id, value), out);
  return {};
}

std::expected<void, QueryEngineError> bind_list(const VariableTable& table, const Row& row,
                                                const std::vector<BindingTarget>& targets,
                                                std::span<const Tuple> tuples,
                                                std::vector<Row>& out) {
  // Targets are looked up before a tuple is read, so an unknown variable fails even when the
  // relation is empty.
  auto ids = target_ids(table, targets);
  if (!ids) return std::unexpected(std::move(ids.error()));
  for (const auto& tuple : tuples)
    push(bind_targets(row, *ids, tuple), out);
  return {};
}

// The values a call hands a row, for every row of the clause in order.
template <class Consume>
std::expected<void, QueryEngineError> call_each_row(ExecContext& context, std::string_view name,
                                                    std::span<const Term> args,
                                                    const std::vector<Row>& rows,
                                                    Consume&& consume) {
  const CallArgs planned(args, context.variables, default_database(context));
  // One buffer serves all rows; resolve clears it first, so its values last only until the next
  // row.
  std::vector<DatomValue> values;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (auto resolved = planned.resolve(rows[i], values); !resolved)
      return std::unexpected(std::move(resolved.error()));
    auto result = call_function(context, name, values);
    if (!result) return std::unexpected(std::move(result.error()));
    // Each result is consumed before the next row is called. On a failure the earlier rows have
    // therefore been consumed already, and the callers discard what they gathered from them.
    if (auto consumed = consume(i, std::move(*result)); !consumed) return consumed;
  }
  return {};
}

}  // namespace

std::expected<CallResult, QueryEngineError> call_function(ExecContext& context,
                                                          std::string_view name,
                                                          std::span<const DatomValue> values) {
  // Builtins are asked first, so a function extension cannot replace one by answering to its name.
  if (is_builtin(name)) return call_builtin(name, values);
  if (context.function_extension) {
    if (auto answer = context.function_extension->call(name, values)) return std::move(*answer);
  }
  // Also reached with a name that is_builtin refused, when no extension is installed or it gave no
  // answer; the outcome for such a name is left to call_builtin.
  return call_builtin(name, values);
}

std::expected<void, QueryEngineError> bind_call_result(const VariableTable& table, const Row& row,
                                                       const BindingForm& binding,
                                                       const CallResult& result,
                                                       std::vector<Row>& out) {
  if (const auto* scalar = std::get_if<BindingForm::Scalar>(&binding.node))
    return bind_scalar(table, row, *scalar, result, out);
  if (const auto* coll = std::get_if<BindingForm::Coll>(&binding.node))
    return bind_coll(table, row, *coll, result, out);
  if (const auto* tuple = std::get_if<BindingForm::Tuple>(&binding.node)) {
    const auto* values = std::get_if<CallResult::Coll>(&result.node);
    if (values == nullptr) return std::unexpected(does_not_fit(result));
    // The collection is viewed as a relation of exactly one tuple, so that tuple and relation
    // bindings share bind_list.
    return bind_list(table, row, tuple->targets, std::span(&values->values, 1), out);
  }
  // The only form left; std::get throws if the node holds something else, so a new binding form
  // needs its own branch above.
  const auto& rel = std::get<BindingForm::Rel>(binding.node);
  const auto* tuples = std::get_if<CallResult::Rel>(&result.node);
  if (tuples == nullptr) return std::unexpected(does_not_fit(result));
  return bind_list(table, row, rel.targets, tuples->tuples, out);
}

namespace {

// A predicate's answer: a test, or a boolean scalar.
std::expected<bool, QueryEngineError> verdict(const Clause::Predicate& clause,
                                              const CallResult& result) {
  if (const auto* test = std::get_if<CallResult::Test>(&result.node)) return test->value;
  if (const auto* scalar = std::get_if<CallResult::Scalar>(&result.node);
      scalar != nullptr && scalar->value.is(DatomKind::Bool)) {
    return scalar->value.as_bool();
  }
  // Other scalars are refused, not read as true or false: a call that returns the long 1 fails
  // here and does not keep the row.
  return std::unexpected(
      QueryEngineError::type(core::render_message("{} is not a predicate", clause.name)));
}

// The builtin comparison chains, which on longs alone compare them as integers and never fail:
// rows whose arguments are all longs are decided here without a call.
using builtins::ChainOp;

// The most arguments a chain is decided on without a call.
constexpr std::size_t kMaxChainArgs = 8;

// An empty answer sends the clause through call_each_row. Longer chains go that way too, because
// the fixed array in test_each_row has no room for them.
std::optional<ChainOp> long_chain(std::string_view name, std::size_t arg_count) noexcept {
  if (arg_count > kMaxChainArgs) return std::nullopt;
  if (name == "<") return ChainOp::Lt;
  if (name == ">") return ChainOp::Gt;
  if (name == "<=") return ChainOp::Le;
  if (name == ">=") return ChainOp::Ge;
  return std::nullopt;
}

// Comparing neighbours is enough because the four orderings are transitive. For < on 1, 3, 2 the
// pair 1, 3 passes and the pair 3, 2 fails, so the chain fails. With fewer than two values there
// is no pair and the chain holds.
bool chain_holds(ChainOp chain, std::span<const std::int64_t> values) noexcept {
  for (std::size_t i = 1; i < values.size(); ++i) {
    if (!builtins::satisfies(chain, values[i - 1] <=> values[i])) return false;
  }
  return true;
}

// `keep(i, passes)` for every row i in order with the predicate's verdict on it; fails with the
// first row's failure, as the call and verdict give it.
template <class Keep>
std::expected<void, QueryEngineError> test_each_row(ExecContext& context,
                                                    const Clause::Predicate& clause,
                                                    const std::vector<Row>& rows, Keep&& keep) {
  const std::optional<ChainOp> chain = long_chain(clause.name, clause.args.size());
  if (!chain) {
    return call_each_row(
        context, clause.name, clause.args, rows,
        [&](std::size_t i, CallResult result) -> std::expected<void, QueryEngineError> {
          const auto passes = verdict(clause, result);
          if (!passes) return std::unexpected(passes.error());
          keep(i, *passes);
          return {};
        });
  }
  const CallArgs planned(clause.args, context.variables, default_database(context));
  std::array<std::int64_t, kMaxChainArgs> longs{};
  // Cut to one slot per argument, as resolve_longs refuses a span of another length. long_chain
  // has already limited the count to the array's size.
  const std::span<std::int64_t> args = std::span(longs).first(planned.size());
  std::vector<DatomValue> values;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (planned.resolve_longs(rows[i], args)) {
      keep(i, chain_holds(*chain, args));
      continue;
    }
    // Some argument of this row is not a usable long, so the row takes the ordinary call, which
    // gives its verdict or its failure. The choice is made row by row: one clause may decide row 0
    // on longs and call for row 1.
    if (auto resolved = planned.resolve(rows[i], values); !resolved)
      return std::unexpected(std::move(resolved.error()));
    auto result = call_function(context, clause.name, values);
    if (!result) return std::unexpected(std::move(result.error()));
    const auto passes = verdict(clause, *result);
    if (!passes) return std::unexpected(passes.error());
    keep(i, *passes);
  }
  return {};
}

}  // namespace

std::expected<std::vector<Row>, QueryEngineError> eval_predicate_clause(
    ExecContext& context, const Clause::Predicate& clause, std::vector<Row> rows) {
  if (clause.name == "missing?") return eval_missing(context, clause.args, std::move(rows));
  std::vector<Row> out;
  auto kept = test_each_row(context, clause, rows, [&](std::size_t i, bool passes) {
    // Moves out of the vector test_each_row is still walking. That works because row i is not read
    // again after its verdict and the vector keeps its size.
    if (passes) out.push_back(std::move(rows[i]));
  });
  if (!kept) return std::unexpected(std::move(kept.error()));
  return out;
}

// Limited to builtins because the unordered path may evaluate the same row twice, once as given
// and again after sorting, and an extension may answer differently the second time. "missing?" has
// its own evaluator and cannot go through test_each_row.
bool predicate_runs_unordered(const Clause::Predicate& clause) noexcept {
  return clause.name != "missing?" && is_builtin(clause.name);
}

std::expected<std::vector<Row>, QueryEngineError> eval_predicate_clause_unordered(
    ExecContext& context, const Clause::Predicate& clause, std::vector<Row> rows) {
  // Verdicts are gathered before a row is moved, so `rows` is still whole if it has to be
  // evaluated again below.
  std::vector<char> keep;
  if (predicate_runs_unordered(clause)) {
    keep.reserve(rows.size());
    auto kept = test_each_row(context, clause, rows,
                              [&](std::size_t, bool passes) { keep.push_back(passes ? 1 : 0); });
    // The failure itself is dropped: which row fails first depends on the order, so the sorted run
    // finds the one to report.
    if (!kept) keep.clear();
  }
  // Three rows need three verdicts; a cleared or never filled `keep` has none, which marks a
  // failed run or a predicate that may not run unordered. Empty input is tested apart, since there
  // the sizes agree in either case.
  if (keep.size() != rows.size() || rows.empty()) {
    sort_rows(rows);
    return eval_predicate_clause(context, clause, std::move(rows));
  }
  std::vector<Row> out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Survivors stay in the order they came in, while the fallback above returns them in row
    // order. A caller that needs row order must sort.
    if (keep[i] != 0) out.push_back(std::move(rows[i]));
  }
  return out;
}

std::expected<std::vector<Row>, QueryEngineError> eval_call_clause(ExecContext& context,
                                                                   const Clause::Function& clause,
                                                                   std::vector<Row> rows) {
  // Both forms take the unresolved terms and the whole row set, so they must branch off before
  // call_each_row resolves arguments.
  if (clause.name == "get-else")
    return eval_get_else(context, clause.args, clause.binding, std::move(rows));
  if (clause.name == "ground")
    return eval_ground(context, clause.args, clause.binding, std::move(rows));
  std::vector<Row> out;
  auto bound = call_each_row(
      context, clause.name, clause.args, rows,
      [&](std::size_t i, CallResult result) -> std::expected<void, QueryEngineError> {
        // Turned into a scalar before binding, so a form that does not fit names the result as
        // Scalar(...) in its error, not as Test(true).
        if (const auto* test = std::get_if<CallResult::Test>(&result.node))
          result = CallResult::scalar(DatomValue::boolean(test->value));
        // The row is passed by reference and not moved, as one call may extend it into several
        // output rows.
        return bind_call_result(context.variables, rows[i], clause.binding, result, out);
      });
  if (!bound) return std::unexpected(std::move(bound.error()));
  return out;
}

}  // namespace tavoro::query
