// (name args...): each row extended by the tuples the named rule derives for the arguments the
// row fixes.
#include <algorithm>
#include <utility>

#include "eval_machine.hpp"
#include "tavoro/core/message.hpp"
#include "tavoro/query/query_values.hpp"
#include "value_hash.hpp"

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
  RuleCallFrame(const Clause::RuleCall& clause, std::vector<Row> rows, bool negated, HeadSink* sink)
      : clause_(&clause), rows_(std::move(rows)), negated_(negated), sink_(sink) {}

  [[nodiscard]] SpareKind spare_kind() const noexcept override { return SpareKind::kRuleCall; }

  // Makes a finished frame a fresh one for `clause` and `rows`, keeping the room its vectors
  // took.
  // Answers the rows the frame was made for last, for their room.
  std::vector<Row> reset(const Clause::RuleCall& clause, std::vector<Row> rows, bool negated,
                         HeadSink* sink) {
    clause_ = &clause;
    std::vector<Row> last = std::exchange(rows_, std::move(rows));
    negated_ = negated;
    sink_ = sink;
    targets_.clear();
    key_args_.clear();
    out_.clear();
    next_ = 0;
    waiting_ = false;
    id_ = 0;
    fixpoint_ = false;
    outer_changed_ = false;
    passes_changed_ = false;
    return last;
  }

  StepResult step(EvalMachine& machine) override {
    ExecContext& context = machine.context();
    if (waiting_) {
      waiting_ = false;
      if (fixpoint_ && context.changed) return next_pass(machine);
      if (fixpoint_) {
        context.changed = outer_changed_ || passes_changed_;
        machine.close_loop();
      }
      if (auto extended = extend(machine, rows_[next_ - 1]); !extended) return extended;
    }
    if (next_ == rows_.size()) return machine.finish(std::move(out_));
    // The sink is taken or refused for all rows at once. A variable missing from the table
    // is reported where the rows are extended, as without a sink.
    if (next_ == 0 && sink_ != nullptr && (!find_targets(context) || !sink_fits())) sink_ = nullptr;
    auto key = make_key(context, rows_[next_++]);
    if (!key) return std::unexpected(std::move(key).error());
    id_ = context.memo.intern(*key);
    // The outermost call of the query, and every call in a not body, repeats its evaluation
    // until a pass adds nothing; a call inside a rule body evaluates once and leaves the
    // repeating to the loop around it.
    fixpoint_ = negated_ || machine.active_rules().empty();
    if (!fixpoint_) {
      machine.push(call_rule_frame(machine, id_));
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
    machine.push(call_rule_frame(machine, id_));
    waiting_ = true;
    return {};
  }

  // A pass that added tuples costs one unit before the next pass; the last pass is free.
  StepResult next_pass(EvalMachine& machine) {
    passes_changed_ = true;
    if (auto charged = machine.context().charge_pass(); !charged) return charged;
    return start_pass(machine);
  }

  // The key of the call for `row`, its arguments in this frame's room for them: valid until the
  // next key made.
  std::expected<RuleKeyView, QueryEngineError> make_key(const ExecContext& context,
                                                        const Row& row) {
    if (key_args_.size() != clause_->args.size()) {
      auto planned = plan_key(context);
      if (!planned) return std::unexpected(std::move(planned).error());
    }
    std::vector<std::optional<core::DatomValue>>& values = key_values_;
    values.resize(key_args_.size());
    for (std::size_t i = 0; i < key_args_.size(); ++i) {
      const KeyArgument& arg = key_args_[i];
      const core::DatomValue* value = arg.var ? row.get(*arg.var) : nullptr;
      if (value != nullptr) {
        values[i] = *value;
      } else {
        values[i] = arg.constant;
      }
    }
    return RuleKeyView(clause_->name, values);
  }

  // Where each key argument comes from, worked out once for all rows: a variable's slot, or a
  // constant's value (blanks and variables the table lacks give neither).
  struct KeyArgument {
    std::optional<VarId> var;
    std::optional<core::DatomValue> constant;
  };

  std::expected<void, QueryEngineError> plan_key(const ExecContext& context) {
    const db::Db* db = default_database(context);
    const Row empty;
    std::vector<KeyArgument>& args = key_args_;
    args.assign(clause_->args.size(), KeyArgument{});
    for (std::size_t i = 0; i < clause_->args.size(); ++i) {
      const Term& term = clause_->args[i];
      if (const auto* name = term.variable_name()) {
        args[i].var = context.variables.find(*name);
        continue;
      }
      auto constant = key_argument(context.variables, empty, term, db);
      if (!constant) {
        args.clear();
        return std::unexpected(std::move(constant).error());
      }
      args[i].constant = std::move(*constant);
    }
    return {};
  }

  // The slot of each variable argument, looked up once for all rows; fails with
  // UnboundVariable for a variable the table lacks.
  StepResult find_targets(const ExecContext& context) {
    if (targets_.size() == clause_->args.size()) return {};
    std::vector<std::optional<VarId>>& targets = targets_;
    targets.assign(clause_->args.size(), std::nullopt);
    for (std::size_t i = 0; i < clause_->args.size(); ++i) {
      const std::string* name = clause_->args[i].variable_name();
      if (name == nullptr) continue;
      targets[i] = context.variables.find(*name);
      if (!targets[i]) {
        targets.clear();
        return std::unexpected(QueryEngineError::unbound_variable(*name));
      }
    }
    return {};
  }

  // Appends `row` extended by each tuple of the key: variable arguments bound (or checked
  // against the row's values) position by position. Constants, blanks and the row's own values
  // were fixed by the key, whose tuples hold only the other positions.
  StepResult extend(EvalMachine& machine, const Row& row) {
    ExecContext& context = machine.context();
    const SlotTable* tuples = context.memo.find(id_);
    if (tuples == nullptr) return {};
    if (auto found = find_targets(context); !found) return found;
    const std::vector<std::size_t>& column = free_columns(context.memo.key(id_));
    if (sink_ != nullptr && tuples->width() == free_count(column)) {
      feed_sink(machine, row, *tuples, column);
      return {};
    }
    std::vector<std::pair<VarId, std::size_t>>& binds = binds_;
    binds.clear();
    for (std::size_t i = 0; i < targets_.size(); ++i) {
      if (targets_[i] && column[i] < tuples->width()) binds.emplace_back(*targets_[i], column[i]);
    }
    if (const std::size_t needed = out_.size() + tuples->size(); needed > out_.capacity())
      out_.reserve(std::max(needed, 2 * out_.capacity()));
    for (std::size_t t = 0; t < tuples->size(); ++t) {
      const SlotTuple tuple = tuples->tuple(t);
      Row extended = row;
      bool fits = true;
      for (std::size_t b = 0; fits && b < binds.size(); ++b)
        fits = unify_or_bind(extended, binds[b].first, context.memo.value(tuple[binds[b].second]));
      if (fits) out_.push_back(std::move(extended));
    }
    return {};
  }

  // The column of each call position in the key's tuples; HeadMapping::kNone for a position the
  // key fixes. Valid until the next call.
  const std::vector<std::size_t>& free_columns(RuleKeyView key) {
    std::vector<std::size_t>& column = columns_;
    column.assign(key.args.size(), HeadMapping::kNone);
    std::size_t next = 0;
    for (std::size_t i = 0; i < key.args.size(); ++i) {
      if (!key.args[i]) column[i] = next++;
    }
    return column;
  }

  static std::size_t free_count(std::span<const std::size_t> column) {
    return static_cast<std::size_t>(
        std::ranges::count_if(column, [](std::size_t c) { return c != HeadMapping::kNone; }));
  }

  // True when every row extended by any tuple binds every head variable of the sink: each is
  // bound in every row or is a variable argument. Otherwise the body's rows go back as rows,
  // so that the caller reports the variable a result lacks.
  bool sink_fits() const {
    if (sink_ == nullptr || sink_->head.empty()) return false;
    return std::ranges::all_of(sink_->head, [this](VarId id) {
      const auto target = [id](const std::optional<VarId>& t) { return t == id; };
      return std::ranges::any_of(targets_, target) ||
             std::ranges::all_of(rows_, [id](const Row& row) { return row.binds(id); });
    });
  }

  // extend's results projected on the head: the values every extended row would bind to the
  // head variables, for the tuples that fit. After the last row nothing is evaluated before
  // the body's results are stored, so they go into the memo at once; earlier rows' results
  // wait in the sink, as calls made for later rows must not see them.
  void feed_sink(EvalMachine& machine, const Row& row, const SlotTable& tuples,
                 std::span<const std::size_t> column) {
    ExecContext& context = machine.context();
    RuleMemo& memo = context.memo;
    const std::size_t width = targets_.size();
    HeadMapping& mapping = mapping_;
    mapping.first.assign(tuples.width(), HeadMapping::kNone);
    mapping.from_row.clear();
    mapping.from_tuple.clear();
    for (std::size_t i = 0; i < width; ++i) {
      if (!targets_[i] || column[i] == HeadMapping::kNone) continue;
      for (std::size_t j = 0; j < i; ++j) {
        if (targets_[j] == targets_[i]) {
          mapping.first[column[i]] = column[j];
          break;
        }
      }
    }
    // The head columns: those the sink pattern's key leaves free.
    const std::vector<VarId>& head = sink_->head;
    const RuleKeyView sink_key = memo.key(sink_->id);
    std::vector<const core::DatomValue*>& from_row = from_row_;
    from_row.assign(head.size(), nullptr);
    for (std::size_t h = 0; h < head.size(); ++h) {
      from_row[h] = row.get(head[h]);
      if (h < sink_key.args.size() && sink_key.args[h]) continue;
      if (from_row[h] != nullptr) {
        mapping.from_row.emplace_back(memo.slot(*from_row[h]));
        mapping.from_tuple.push_back(HeadMapping::kNone);
        continue;
      }
      mapping.from_row.emplace_back();
      mapping.from_tuple.push_back(HeadMapping::kNone);
      for (std::size_t i = 0; i < width; ++i) {
        if (targets_[i] == head[h]) {
          mapping.from_tuple.back() = column[i];
          break;
        }
      }
    }
    // The tuples as they stand now: a call answered from the pattern's own memo may be
    // extending by the very table it adds to.
    const std::size_t count = tuples.size();
    std::size_t seen = 0;
    if (may_feed_again(machine, from_row)) {
      // Those an earlier evaluation of the body saw would only give head tuples the memo holds
      // (or will hold once stored).
      FeedLog& log = machine.feed_log();
      seen = log.fed(clause_, sink_->id, id_);
      log.note(clause_, sink_->id, id_, count);
    }
    if (seen == count) return;
    if (next_ != rows_.size()) {
      sink_->hold(id_, seen, count, mapping);
      return;
    }
    if (mapping.store(memo, sink_->id, tuples, seen, count)) context.changed = true;
  }

  // True when the body feeding the sink may be evaluated again (it read tuples that may still
  // grow) and the row's head values are those the sink pattern's key fixes, so that the head
  // tuples made from a callee tuple depend on nothing but the two patterns.
  bool may_feed_again(EvalMachine& machine,
                      std::span<const core::DatomValue* const> from_row) const {
    const ActiveCall* caller = machine.active_rules().top();
    if (caller == nullptr || caller->id != sink_->id || caller->complete) return false;
    const RuleKeyView key = machine.context().memo.key(sink_->id);
    if (key.args.size() != from_row.size()) return false;
    for (std::size_t h = 0; h < from_row.size(); ++h) {
      if (from_row[h] != nullptr &&
          (!key.args[h] || !core::datom_value_eq(*key.args[h], *from_row[h])))
        return false;
    }
    return true;
  }

  const Clause::RuleCall* clause_;
  std::vector<Row> rows_;
  bool negated_;
  // Where results go instead of out_; null when they are wanted as rows.
  HeadSink* sink_;
  // The slot of each variable argument once looked up; empty before.
  std::vector<std::optional<VarId>> targets_;
  // Filled on the first key made.
  std::vector<KeyArgument> key_args_;
  // The arguments of the last key made.
  std::vector<std::optional<core::DatomValue>> key_values_;
  std::vector<Row> out_;
  // Scratch of extend and feed_sink, kept for the next row.
  std::vector<std::size_t> columns_;
  std::vector<std::pair<VarId, std::size_t>> binds_;
  std::vector<const core::DatomValue*> from_row_;
  HeadMapping mapping_;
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
                                       bool negated, HeadSink* sink) {
  return std::make_unique<RuleCallFrame>(clause, std::move(rows), negated, sink);
}

std::unique_ptr<Frame> rule_call_frame(EvalMachine& machine, const Clause::RuleCall& clause,
                                       std::vector<Row> rows, bool negated, HeadSink* sink) {
  if (std::unique_ptr<Frame> spare = machine.take_spare(SpareKind::kRuleCall)) {
    machine.keep_rows(
        static_cast<RuleCallFrame&>(*spare).reset(clause, std::move(rows), negated, sink));
    return spare;
  }
  return rule_call_frame(clause, std::move(rows), negated, sink);
}

}  // namespace tavoro::query::detail
