// (name args...): each row extended by the tuples the named rule derives for the arguments the
// row fixes.
#include <algorithm>
#include <utility>

#include "eval_machine.hpp"
#include "tavoro/core/message.hpp"
#include "tavoro/query/query_values.hpp"

namespace tavoro::query::detail {

namespace {

// The key's argument for one call term: a variable's value when the row binds it, nothing for
// a blank or an unbound variable, a constant's typed value in `db`.
std::expected<std::optional<core::DatomValue>, QueryEngineError> key_argument(
    const VariableTable& table, const Row& row, const Term& term, const db::Db* db) {
  if (const auto* name = term.variable_name()) {
    const auto id = table.find(*name);
    const core::DatomValue* value = id ? row.get(*id) : nullptr;
    if (value == nullptr) return std::nullopt;
    return *value;
  }
  const core::EdnValue* constant = term.constant_value();
  if (constant == nullptr) return std::nullopt;
  std::optional<core::DatomValue> value;
  if (db != nullptr) value = edn_to_value(db, *constant);
  if (!value)
    return std::unexpected(QueryEngineError::type(
        core::render_message("bad rule argument {}", core::edn_to_string(*constant))));
  return value;
}

class RuleCallFrame final : public Frame {
 public:
  RuleCallFrame(const Clause::RuleCall& clause, std::vector<Row> rows, bool negated)
      : clause_(clause), rows_(std::move(rows)), negated_(negated) {}

  StepResult step(EvalMachine& machine) override {
    ExecContext& context = machine.context();
    if (waiting_) {
      waiting_ = false;
      if (fixpoint_ && context.changed) return next_pass(machine);
      if (fixpoint_) {
        context.changed = outer_changed_ || passes_changed_;
        machine.close_loop();
      }
      if (auto extended = extend(context, rows_[next_ - 1]); !extended) return extended;
    }
    if (next_ == rows_.size()) return machine.finish(std::move(out_));
    auto key = make_key(context, rows_[next_++]);
    if (!key) return std::unexpected(std::move(key).error());
    id_ = context.memo.intern(*key);
    // The outermost call of the query, and every call in a not body, repeats its evaluation
    // until a pass adds nothing; a call inside a rule body evaluates once and leaves the
    // repeating to the loop around it.
    fixpoint_ = negated_ || machine.active_rules().empty();
    if (!fixpoint_) {
      machine.push(call_rule_frame(id_));
      waiting_ = true;
      return {};
    }
    // A loop of its own inside a rule body runs passes that the enclosing pass cannot retrace,
    // so the enclosing call is never replayed.
    if (ActiveCall* enclosing = machine.active_rules().top()) enclosing->complete = false;
    outer_changed_ = context.changed;
    passes_changed_ = false;
    machine.open_loop();
    return start_pass(machine);
  }

 private:
  StepResult start_pass(EvalMachine& machine) {
    ExecContext& context = machine.context();
    // Without a fuel limit this loop may never reach a fixpoint; the caller's cancellation
    // is its only way out then.
    if (context.cancelled()) return std::unexpected(QueryEngineError::fuel_exhausted());
    context.changed = false;
    machine.start_pass();
    machine.push(call_rule_frame(id_));
    waiting_ = true;
    return {};
  }

  // A pass that added tuples costs one unit before the next pass; the last pass is free.
  StepResult next_pass(EvalMachine& machine) {
    passes_changed_ = true;
    if (auto charged = machine.context().charge_pass(); !charged) return charged;
    return start_pass(machine);
  }

  std::expected<RuleKey, QueryEngineError> make_key(const ExecContext& context,
                                                    const Row& row) const {
    const db::Db* db = default_database(context);
    RuleKey key{clause_.name, {}};
    key.args.reserve(clause_.args.size());
    for (const Term& term : clause_.args) {
      auto arg = key_argument(context.variables, row, term, db);
      if (!arg) return std::unexpected(std::move(arg).error());
      key.args.push_back(std::move(*arg));
    }
    return key;
  }

  // Appends `row` extended by each tuple of the key: variable arguments bound (or checked
  // against the row's values) position by position; constants and blanks were fixed by the key.
  StepResult extend(const ExecContext& context, const Row& row) {
    const RuleMemo::TupleSet* tuples = context.memo.find(id_);
    if (tuples == nullptr) return {};
    // The slot of each variable argument, looked up once for all tuples.
    std::vector<std::optional<VarId>> targets(clause_.args.size());
    for (std::size_t i = 0; i < clause_.args.size(); ++i) {
      const std::string* name = clause_.args[i].variable_name();
      if (name == nullptr) continue;
      targets[i] = context.variables.find(*name);
      if (!targets[i]) return std::unexpected(QueryEngineError::unbound_variable(*name));
    }
    for (const Tuple& tuple : *tuples) {
      Row extended = row;
      bool fits = true;
      const std::size_t width = std::min(targets.size(), tuple.size());
      for (std::size_t i = 0; fits && i < width; ++i) {
        if (targets[i]) fits = unify_or_bind(extended, *targets[i], tuple[i]);
      }
      if (fits) out_.push_back(std::move(extended));
    }
    return {};
  }

  const Clause::RuleCall& clause_;
  std::vector<Row> rows_;
  bool negated_;
  std::vector<Row> out_;
  std::size_t next_ = 0;
  bool waiting_ = false;
  // The call of the row being extended, and whether it runs the fixpoint loop.
  RuleId id_ = 0;
  bool fixpoint_ = false;
  // `changed` as the enclosing evaluation had it, restored (with this loop's changes) when
  // the loop ends, so that an enclosing pass still sees what this loop added.
  bool outer_changed_ = false;
  bool passes_changed_ = false;
};

}  // namespace

std::unique_ptr<Frame> rule_call_frame(const Clause::RuleCall& clause, std::vector<Row> rows,
                                       bool negated) {
  return std::make_unique<RuleCallFrame>(clause, std::move(rows), negated);
}

}  // namespace tavoro::query::detail
