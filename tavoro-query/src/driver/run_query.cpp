/*
 * Runs a parsed query from its inputs to the finished value and the number of datoms visited.
 * Inputs are first bound to sources, rules and value tuples; the rules then help build the
 * variable table, which fixes the width of the starting rows. Clause evaluation extends those rows
 * inside an ExecContext, and the result is projected either from groups filled during the scan or
 * from the evaluated rows. The first step that fails ends the run with its error.
 */
#include "tavoro/query/run_query.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "driver/grouped_matches.hpp"
#include "tavoro/core/message.hpp"
#include "tavoro/query/exec/clause_eval.hpp"
#include "tavoro/query/exec/exec_context.hpp"
#include "tavoro/query/plan/rule.hpp"
#include "tavoro/query/projection.hpp"

namespace tavoro::query {
namespace {

using core::DatomValue;
using core::EdnValue;

// The values one :in binding gives its variables: one tuple for a scalar or tuple binding, one
// per member of a collection or relation. Every row is multiplied by the tuples.
struct BoundInput {
  std::vector<std::string> vars;
  // Each tuple holds one value per entry of vars, in the same order; the bind functions ensure
  // this, and initial_rows indexes by it without checking.
  std::vector<std::vector<DatomValue>> tuples;
};

// What the bindings of the inputs yield before any row exists: the rows need the variable
// table, and the table needs the rules that a % input brings.
struct InputState {
  SourceMap sources;
  std::vector<Rule> rules;
  std::vector<BoundInput> bound;
};

using Failure = std::unexpected<QueryEngineError>;

Failure fit_failure(const InBinding& binding, const QueryInput& input) {
  std::string binding_text;
  debug_in_binding(binding, binding_text);
  std::string input_text;
  debug_query_input(input, input_text);
  return Failure(QueryEngineError::type(core::render_message(
      "input does not fit :in specification {}: {}", binding_text, input_text)));
}

// (1 2) and [1 2] both count as sequences; a set, a map or nil does not.
bool is_sequence(const EdnValue& value) {
  return value.is(core::EdnKind::List) || value.is(core::EdnKind::Vector);
}

Failure not_a_sequence(std::string_view what, const EdnValue& value) {
  return Failure(QueryEngineError::type(core::render_message("{} input requires a vector, got {}",
                                                             what, core::edn_to_string(value))));
}

// Values keep the order of the members, since a tuple's values are matched to variables by
// position. Any member may be a lookup ref, and the first that cannot be resolved fails the whole
// input.
std::expected<std::vector<DatomValue>, QueryEngineError> resolve_members(
    const db::Db* db, const ProtectionView& view, std::span<const EdnValue> members) {
  std::vector<DatomValue> values;
  values.reserve(members.size());
  for (const EdnValue& member : members) {
    auto value = resolve_entity_input(db, view, member);
    if (!value) return std::unexpected(std::move(value.error()));
    values.push_back(*std::move(value));
  }
  return values;
}

// The length is compared before any member is resolved, so a wrong length is reported as an arity
// error even if a member is bad too. For two variables, [1 2] becomes the single tuple {1, 2}.
std::expected<BoundInput, QueryEngineError> bind_tuple(const db::Db* db, const ProtectionView& view,
                                                       const InBinding::Tuple& binding,
                                                       const EdnValue& x) {
  if (!is_sequence(x)) return not_a_sequence("tuple", x);
  if (x.items().size() != binding.vars.size())
    return Failure(QueryEngineError::arity("tuple input arity mismatch"));
  auto values = resolve_members(db, view, x.items());
  if (!values) return std::unexpected(std::move(values.error()));
  return BoundInput{binding.vars, {*std::move(values)}};
}

// Each member becomes a tuple of one value: [5 6 6] gives {5}, {6}, {6}, with duplicates kept. An
// empty collection gives no tuples, which leaves the query without starting rows.
std::expected<BoundInput, QueryEngineError> bind_coll(const db::Db* db, const ProtectionView& view,
                                                      const InBinding::Coll& binding,
                                                      const EdnValue& x) {
  if (!is_sequence(x)) return not_a_sequence("collection", x);
  auto values = resolve_members(db, view, x.items());
  if (!values) return std::unexpected(std::move(values.error()));
  BoundInput bound{{binding.var}, {}};
  for (DatomValue& value : *values)
    bound.tuples.push_back({std::move(value)});
  return bound;
}

// With two variables, [[1 2] [3 4]] gives the tuples {1, 2} and {3, 4}. Elements are checked and
// resolved one at a time, so the first bad one in input order decides the error.
std::expected<BoundInput, QueryEngineError> bind_rel(const db::Db* db, const ProtectionView& view,
                                                     const InBinding::Rel& binding,
                                                     const EdnValue& x) {
  if (!is_sequence(x)) return not_a_sequence("relation", x);
  BoundInput bound{binding.vars, {}};
  for (const EdnValue& element : x.items()) {
    if (!is_sequence(element))
      return Failure(QueryEngineError::type("relation input requires tuples"));
    if (element.items().size() != binding.vars.size())
      return Failure(QueryEngineError::arity("relation input arity mismatch"));
    auto values = resolve_members(db, view, element.items());
    if (!values) return std::unexpected(std::move(values.error()));
    bound.tuples.push_back(*std::move(values));
  }
  return bound;
}

// Binds the input of one non-database binding into `state`.
std::expected<void, QueryEngineError> bind_edn_input(InputState& state, const db::Db* db,
                                                     const ProtectionView& view,
                                                     const InBinding& binding, const EdnValue& x) {
  std::expected<BoundInput, QueryEngineError> bound;
  // Rules bind no variable, so this branch returns without adding to state.bound. A further rule
  // input would replace the earlier set, not extend it.
  if (std::holds_alternative<InBinding::Rules>(binding.node)) {
    auto rules = parse_rule_set(x);
    if (!rules) return std::unexpected(std::move(rules.error()));
    state.rules = *std::move(rules);
    return {};
  }
  if (const auto* scalar = std::get_if<InBinding::Scalar>(&binding.node)) {
    auto value = resolve_entity_input(db, view, x);
    if (!value) return std::unexpected(std::move(value.error()));
    // One variable and one tuple of one value, so a scalar sets a variable without changing the
    // number of rows.
    bound = BoundInput{{scalar->var}, {{*std::move(value)}}};
  } else if (const auto* tuple = std::get_if<InBinding::Tuple>(&binding.node)) {
    bound = bind_tuple(db, view, *tuple, x);
  } else if (const auto* coll = std::get_if<InBinding::Coll>(&binding.node)) {
    bound = bind_coll(db, view, *coll, x);
  } else {
    // std::get throws on any other alternative; database bindings never get here because
    // bind_inputs skips them.
    bound = bind_rel(db, view, std::get<InBinding::Rel>(binding.node), x);
  }
  if (!bound) return std::unexpected(std::move(bound.error()));
  state.bound.push_back(*std::move(bound));
  return {};
}

// Expects as many inputs as the query has bindings, as run_query has checked: both loops index
// in_bindings by the input's position.
std::expected<InputState, QueryEngineError> bind_inputs(const ParsedQuery& query,
                                                        std::span<const QueryInput> inputs,
                                                        const ProtectionView& view) {
  InputState state;
  // Databases are collected in a pass of their own, so that a lookup ref can be resolved even when
  // its input stands before the database in :in. Pairs that do not match are passed over here and
  // reported by the second loop.
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const auto* db_binding = std::get_if<InBinding::Db>(&query.in_bindings[i].node);
    const auto* db_input = std::get_if<QueryInput::Db>(&inputs[i].node);
    if (db_binding != nullptr && db_input != nullptr)
      state.sources.insert_or_assign(db_binding->name, db_input->db);
  }
  const db::Db* db = default_database(state.sources);
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const InBinding& binding = query.in_bindings[i];
    const bool wants_db = std::holds_alternative<InBinding::Db>(binding.node);
    const auto* edn = std::get_if<QueryInput::Edn>(&inputs[i].node);
    // True for both kinds of mismatch: a database binding given EDN (true == true) and any other
    // binding given a database (false == false).
    if (wants_db == (edn != nullptr)) return fit_failure(binding, inputs[i]);
    if (wants_db) continue;
    auto done = bind_edn_input(state, db, view, binding, edn->value);
    if (!done) return std::unexpected(std::move(done.error()));
  }
  return state;
}

// One empty row multiplied by each bound input in order; a later binding of a variable
// overwrites an earlier one.
std::vector<Row> initial_rows(const VariableTable& table, const std::vector<BoundInput>& bound) {
  // Starts from one empty row, not none, so that a query without value inputs still has a row for
  // its clauses to extend. A collection of 3 followed by a relation of 2 gives 1 * 3 * 2 = 6 rows,
  // the first input varying slowest; an input with no tuples leaves no rows at all.
  std::vector<Row> rows{Row(table.size())};
  for (const BoundInput& input : bound) {
    // Every :in variable is in the run's table; a name it lacked would simply bind nothing.
    std::vector<std::optional<VarId>> ids;
    for (const std::string& var : input.vars)
      ids.push_back(table.find(var));
    std::vector<Row> next;
    next.reserve(rows.size() * input.tuples.size());
    for (const Row& row : rows) {
      for (const auto& tuple : input.tuples) {
        // Every tuple needs its own copy, because the same row is extended again by the next
        // tuple.
        Row copy = row;
        for (std::size_t j = 0; j < ids.size(); ++j) {
          if (ids[j]) copy.set(*ids[j], tuple[j]);
        }
        next.push_back(std::move(copy));
      }
    }
    rows = std::move(next);
  }
  return rows;
}

// Trims the thread's kept row blocks once the run's rows are gone: a run of many rows leaves
// them scattered, and the next run's rows would be slow to reach there; a few megabytes kept
// still serve runs of a few ten thousand rows.
struct TrimKeptRows {
  // 8 << 20 is 8,388,608, or 8 MiB.
  static constexpr std::size_t kKeepAtMost = std::size_t{8} << 20;
  TrimKeptRows() = default;
  // Not copyable, since a copy's destructor would trim once more, at a time of its own.
  TrimKeptRows(const TrimKeptRows&) = delete;
  TrimKeptRows& operator=(const TrimKeptRows&) = delete;
  ~TrimKeptRows() { trim_kept_row_blocks(kKeepAtMost); }
};

}  // namespace

std::expected<QueryOutput, QueryEngineError> run_query(const ParsedQuery& query,
                                                       std::span<const QueryInput> inputs,
                                                       QueryOptions options) {
  // Must stay the first local: locals are destroyed in reverse order, so the trim runs after the
  // rows and the context declared below are gone. It runs on the early error returns as well.
  const TrimKeptRows trim;
  if (inputs.size() != query.in_bindings.size()) {
    return Failure(QueryEngineError::arity(core::render_message(
        "query takes {} inputs, got {}", query.in_bindings.size(), inputs.size())));
  }
  auto state = bind_inputs(query, inputs, options.protection_view);
  if (!state) return std::unexpected(std::move(state.error()));
  // The table needs the rules and the rows need the table's size, so both are made before the
  // rules and the table are moved into the context. From then on the table is reached as
  // context.variables.
  VariableTable table = query_variable_table(query, state->rules);
  std::vector<Row> rows = initial_rows(table, state->bound);
  // Looked up before the sources are moved away by the next statement; state->sources cannot be
  // relied on afterwards.
  const db::Db* db = default_database(state->sources);
  ExecContext context =
      new_exec_context(std::move(state->sources), std::move(state->rules), std::move(table));
  // Without a fuel option, the context keeps the value new_exec_context gave it.
  if (options.fuel) context.fuel_left = *options.fuel;
  context.function_extension = std::move(options.function_extension);
  context.protection_view = options.protection_view;
  context.cancel = std::move(options.cancel);
  // Set through a pointer by the evaluation and handed to project_result, which may then group the
  // rows in one pass without first building a set of distinct tuples. False is the careful
  // default, as it takes the longer way.
  bool distinct = false;
  // Aggregates over the matches of the last pattern are kept per group as the scan goes, when
  // it can be done without its rows.
  const auto grouped = detail::GroupedMatches::offer(query, context.variables);
  auto evaluated = eval_clauses_in_any_order(context, query.where_clauses, std::move(rows),
                                             &distinct, grouped.get());
  if (!evaluated) return std::unexpected(std::move(evaluated.error()));
  // Once the scan has fed the groups, the result comes from their cells and the evaluated rows are
  // not read. If no grouping was offered, or it was offered but not fed, the rows are projected
  // instead.
  auto value = grouped && grouped->fed()
                   ? detail::project_cells(query, grouped->cells(), db, options.protection_view)
                   : project_result(query, *evaluated, context.variables, db,
                                    options.protection_view, distinct);
  if (!value) return std::unexpected(std::move(value.error()));
  return QueryOutput{*std::move(value), context.datoms_visited};
}

}  // namespace tavoro::query
