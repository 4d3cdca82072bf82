// One evaluation of a rule call pattern: every definition of the rule evaluated for the key's
// arguments, the tuples of head values added to the memo.
#include <string>
#include <utility>

#include "eval_machine.hpp"
#include "tavoro/core/message.hpp"

namespace tavoro::query::detail {

namespace {

// Head variable `i`: the required ones first, then the others.
const std::string& head_variable(const Rule& rule, std::size_t i) {
  return i < rule.required.size() ? rule.required[i] : rule.vars[i - rule.required.size()];
}

// The arity and required-argument checks of one definition against the key.
StepResult check_call(const Rule& rule, const RuleKey& key) {
  if (rule.arity() != key.args.size())
    return std::unexpected(QueryEngineError::arity(
        core::render_message("rule {} expects {} arguments", rule.name, rule.arity())));
  for (std::size_t i = 0; i < rule.required.size(); ++i) {
    if (!key.args[i])
      return std::unexpected(QueryEngineError::unbound_variable(core::render_message(
          "rule {} requires its first {} arguments bound", rule.name, rule.required.size())));
  }
  return {};
}

// The row the body starts from: each head variable bound to its argument. A variable written
// twice in the head must receive unifying values, else the definition derives nothing (absent).
std::optional<Row> head_row(const VariableTable& table, const Rule& rule, const RuleKey& key) {
  Row row(table.size());
  for (std::size_t i = 0; i < key.args.size(); ++i) {
    if (!key.args[i]) continue;
    // A head variable the table lacks cannot be bound; the body result check reports it.
    const auto id = table.find(head_variable(rule, i));
    if (id && !unify_or_bind(row, *id, *key.args[i])) return std::nullopt;
  }
  return row;
}

class CallRuleFrame final : public Frame {
 public:
  explicit CallRuleFrame(RuleKey key) : key_(std::move(key)) {}

  StepResult step(EvalMachine& machine) override {
    if (definitions_ == nullptr) {
      // A call pattern already under evaluation answers from the memo as it stands; the
      // enclosing fixpoint loop repeats until that answer is complete.
      if (machine.active_rules().rule_in_progress(key_)) return machine.finish({});
      const auto& rules = machine.context().rules;
      const auto found = rules.find(key_.name);
      if (found == rules.end())
        return std::unexpected(
            QueryEngineError::unsupported(core::render_message("unknown rule {}", key_.name)));
      definitions_ = &found->second;
      machine.active_rules().push(key_);
    } else if (waiting_) {
      waiting_ = false;
      if (auto stored = store(machine.context(), machine.take_result()); !stored) return stored;
    }
    return next_definition(machine);
  }

 private:
  StepResult next_definition(EvalMachine& machine) {
    const VariableTable& table = machine.context().variables;
    while (next_ < definitions_->size()) {
      const Rule& rule = (*definitions_)[next_++];
      if (auto checked = check_call(rule, key_); !checked) return checked;
      auto row = head_row(table, rule, key_);
      if (!row) continue;
      machine.push(clauses_frame(rule.body, single_row(std::move(*row)), false));
      waiting_ = true;
      return {};
    }
    machine.active_rules().pop();
    return machine.finish({});
  }

  // Adds the head values of each body result to the key's tuples, noting any new tuple in
  // `changed`. Fails with UnboundVariable naming a head variable a result does not bind.
  StepResult store(ExecContext& context, const std::vector<Row>& results) {
    const Rule& rule = (*definitions_)[next_ - 1];
    for (const Row& result : results) {
      Tuple tuple;
      tuple.reserve(rule.arity());
      for (std::size_t i = 0; i < rule.arity(); ++i) {
        const std::string& name = head_variable(rule, i);
        const auto id = context.variables.find(name);
        const core::DatomValue* value = id ? result.get(*id) : nullptr;
        if (value == nullptr) return std::unexpected(QueryEngineError::unbound_variable(name));
        tuple.push_back(*value);
      }
      if (context.memo.insert(key_, std::move(tuple))) context.changed = true;
    }
    return {};
  }

  RuleKey key_;
  // The rule's definitions once the call has passed the cut-off; null before.
  const std::vector<Rule>* definitions_ = nullptr;
  std::size_t next_ = 0;
  bool waiting_ = false;
};

}  // namespace

std::unique_ptr<Frame> call_rule_frame(RuleKey key) {
  return std::make_unique<CallRuleFrame>(std::move(key));
}

}  // namespace tavoro::query::detail
