// One evaluation of a rule call pattern: every definition of the rule evaluated for the key's
// arguments, the tuples of head values added to the memo.
#include <algorithm>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "eval_machine.hpp"
#include "tavoro/core/message.hpp"

namespace tavoro::query::detail {

namespace {

// Head variable `i`: the required ones first, then the others.
const std::string& head_variable(const Rule& rule, std::size_t i) {
  return i < rule.required.size() ? rule.required[i] : rule.vars[i - rule.required.size()];
}

// The arity and required-argument checks of one definition against the key.
StepResult check_call(const Rule& rule, RuleKeyView key) {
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
std::optional<Row> head_row(const VariableTable& table, std::span<const std::optional<VarId>> head,
                            RuleKeyView key) {
  Row row(table.size());
  for (std::size_t i = 0; i < key.args.size(); ++i) {
    if (!key.args[i]) continue;
    // A head variable the table lacks cannot be bound; the body result check reports it.
    const auto& id = head[i];
    if (id && !unify_or_bind(row, *id, *key.args[i])) return std::nullopt;
  }
  return row;
}

// The pattern of a body that is one data pattern; null for any other body.
const Clause::DataPattern* single_pattern(std::span<const Clause> body) {
  return body.size() == 1 ? std::get_if<Clause::DataPattern>(&body.front().node) : nullptr;
}

// `plan`, of a two-clause body, when it is a data pattern then a rule call; null otherwise.
const std::vector<const Clause*>* call_after_pattern(const std::vector<const Clause*>& plan) {
  const bool fits = std::holds_alternative<Clause::DataPattern>(plan[0]->node) &&
                    std::holds_alternative<Clause::RuleCall>(plan[1]->node);
  return fits ? &plan : nullptr;
}

// The matches of a body of one data pattern taken straight into the memo as head tuples, read
// from their datoms without a row each. Declines, before any datom is read, unless every head
// variable has a slot and the match itself binds each one at a position the key leaves free;
// the body's rows then go through store, which reports what a row lacks.
class HeadTupleSink final : public MatchSink {
 public:
  // For the body of the pattern `id` whose head slots are `head` and whose key leaves the
  // positions `free` open. New tuples set `changed`.
  void reset(RuleMemo& memo, RuleId id, std::span<const std::optional<VarId>> head,
             std::span<const std::size_t> free, bool& changed) {
    memo_ = &memo;
    id_ = id;
    head_ = head;
    free_ = free;
    changed_ = &changed;
  }

  bool begin(std::span<const Row>, std::span<const MatchBind> binds) override {
    if (std::ranges::any_of(head_, [](const std::optional<VarId>& id) { return !id; }))
      return false;
    positions_.clear();
    for (const std::size_t k : free_) {
      const auto bind = std::ranges::find(binds, *head_[k], &MatchBind::var);
      if (bind == binds.end()) return false;
      positions_.push_back(bind->position);
    }
    tuple_.resize(positions_.size());
    return true;
  }

  bool take(std::size_t, const db::IndexEntry& entry, const db::IndexEntry&) override {
    for (std::size_t k = 0; k < positions_.size(); ++k)
      tuple_[k] = memo_->slot(match_component(entry, positions_[k]));
    if (memo_->insert(id_, tuple_)) *changed_ = true;
    return true;
  }

  void finish() override {}

 private:
  RuleMemo* memo_ = nullptr;
  RuleId id_ = 0;
  std::span<const std::optional<VarId>> head_;
  std::span<const std::size_t> free_;
  bool* changed_ = nullptr;
  // The datom position of each free head column, and room for one tuple.
  std::vector<PatternPosition> positions_;
  std::vector<std::uint64_t> tuple_;
};

class CallRuleFrame final : public Frame {
 public:
  explicit CallRuleFrame(RuleId id) : id_(id) { sink_.id = id; }

  [[nodiscard]] SpareKind spare_kind() const noexcept override { return SpareKind::kCallRule; }

  // Makes a finished frame a fresh one for `id`, keeping the room its vectors took.
  void reset(RuleId id) {
    id_ = id;
    sink_.id = id;
    sink_.head.clear();
    sink_.drop_pending();
    definitions_ = nullptr;
    next_ = 0;
    waiting_ = false;
    head_ = nullptr;
    free_.clear();
    tuple_.clear();
    kept_head_ = nullptr;
    read_empty_ = nullptr;
  }

  StepResult step(EvalMachine& machine) override {
    if (definitions_ == nullptr) {
      auto entered = enter(machine);
      if (!entered) return entered;
      if (definitions_ == nullptr) return machine.finish({});
    } else if (waiting_) {
      waiting_ = false;
      std::vector<Row> results = machine.take_result();
      if (auto stored = store(machine, results); !stored) return stored;
    }
    return next_definition(machine);
  }

 private:
  // Decides whether the pattern is evaluated; sets definitions_ when it is. Otherwise the caller
  // reads the memo as it stands.
  StepResult enter(EvalMachine& machine) {
    ExecContext& context = machine.context();
    ActiveRules& active = machine.active_rules();
    // A call pattern already under evaluation answers from the memo as it stands; the
    // enclosing fixpoint loop repeats until that answer is complete.
    if (active.rule_in_progress(id_)) {
      active.note_call(id_, false, 0);
      return {};
    }
    RuleProgress& progress = context.memo.progress(id_);
    const std::uint64_t pass = machine.pass();
    // Evaluated once in this pass already: a second evaluation would read the same memo, so
    // it could only add what the next pass adds anyway. Where paths in the data rejoin, this
    // keeps a pass from walking every path.
    if (pass != 0 && progress.pass == pass) {
      active.note_call(id_, progress.complete, 0);
      return {};
    }
    if (progress.complete) {
      auto charged = replay_rule(context, id_, pass);
      if (!charged) return std::unexpected(std::move(charged).error());
      active.note_call(id_, true, *charged);
      return {};
    }
    const RuleKeyView key = context.memo.key(id_);
    definitions_ = machine.definitions(key.name);
    if (definitions_ == nullptr)
      return std::unexpected(
          QueryEngineError::unsupported(core::render_message("unknown rule {}", key.name)));
    progress.pass = pass;
    active.push({.id = id_,
                 .visited_at_start = context.datoms_visited,
                 .callee_datoms = 0,
                 .complete = true});
    return {};
  }

  StepResult next_definition(EvalMachine& machine) {
    ExecContext& context = machine.context();
    const RuleKeyView key = context.memo.key(id_);
    while (next_ < definitions_->size()) {
      const Rule& rule = (*definitions_)[next_++];
      if (auto checked = check_call(rule, key); !checked) return checked;
      const std::vector<std::optional<VarId>>* kept_head = std::exchange(kept_head_, nullptr);
      head_ = &machine.head_ids(rule);
      // A definition whose head has the slots of the one before it starts from the same row.
      std::optional<Row> row;
      // Set when the row is the one the last definition's pattern read and found nothing in.
      const Clause::DataPattern* read_empty = std::exchange(read_empty_, nullptr);
      if (kept_head != nullptr && *kept_head == *head_) {
        row = std::move(kept_row_);
      } else {
        read_empty = nullptr;
        row = head_row(context.variables, *head_, key);
      }
      if (!row) continue;
      // A body of one data pattern is that pattern's scan (its plan is the pattern itself):
      // scanned here, without a frame for the list.
      if (const Clause::DataPattern* pattern = single_pattern(rule.body)) {
        const std::uint64_t visited = context.datoms_visited;
        auto taken = take_matches(machine, *pattern, *row);
        if (!taken) return std::unexpected(std::move(taken).error());
        if (*taken) {
          // The sink only read the row: it serves the next definition.
          kept_row_ = std::move(*row);
          kept_head_ = head_;
          if (context.datoms_visited == visited) read_empty_ = pattern;
          continue;
        }
        // The room of the last body's results is kept for this one's.
        std::vector<Row>& results = results_;
        results.clear();
        auto scanned = machine.scans().scan_one(context, *pattern, std::move(*row), results);
        if (!scanned) return scanned;
        auto stored = store(machine, results);
        results.clear();
        if (!stored) return stored;
        continue;
      }
      // A body planned as a data pattern then a rule call (the recursive step of most rules):
      // the pattern is scanned here, and only rows it yields go on to the call, whose rows are
      // the body's. The clause list would do the same: sort the pattern's rows for the call, or
      // finish when it found none.
      const std::vector<const Clause*>* plan =
          rule.body.size() == 2 ? call_after_pattern(head_plan(machine, rule.body, *row)) : nullptr;
      if (plan != nullptr) {
        const auto& call = std::get<Clause::RuleCall>((*plan)[1]->node);
        const auto& first = std::get<Clause::DataPattern>((*plan)[0]->node);
        // A recursive definition tends to open with the range the one before it read: where
        // that range held nothing, the scan would reach no datom and the call no row.
        if (read_empty != nullptr && reads_same_range(machine, *read_empty, first, *row)) continue;
        std::vector<Row> scanned = machine.take_rows();
        auto found = machine.scans().scan_one(context, first, std::move(*row), scanned);
        if (!found) return found;
        if (scanned.empty()) {
          machine.keep_rows(std::move(scanned));
          continue;
        }
        sort_rows(scanned);
        machine.push(rule_call_frame(machine, call, std::move(scanned), false, offer_sink()));
        waiting_ = true;
        return {};
      }
      machine.push(
          clauses_frame(rule.body, single_row(std::move(*row)), false, false, offer_sink()));
      waiting_ = true;
      return {};
    }
    leave(machine);
    return machine.finish({});
  }

  // Pops the call; a pattern whose evaluation read only final tuples keeps what it cost, so
  // that later passes replay it instead of evaluating it again.
  void leave(EvalMachine& machine) {
    ExecContext& context = machine.context();
    ActiveRules& active = machine.active_rules();
    // A function extension answers from outside the query and may answer differently when
    // called again, so no pattern is taken as final while one is installed.
    const bool final = active.top()->complete && !context.function_extension;
    if (final) context.memo.set_callees(id_, active.callees());
    const ActiveCall call = active.pop();
    const std::uint64_t charged = context.datoms_visited - call.visited_at_start;
    if (final) {
      RuleProgress& progress = context.memo.progress(id_);
      progress.complete = true;
      progress.own_datoms = charged - call.callee_datoms;
    }
    active.note_call(id_, call.complete, charged);
  }

  // The sink for a body of `rule`, or null when a head variable has no slot (the body's rows
  // then go back so that the failure is reported from them).
  HeadSink* offer_sink() {
    sink_.head.clear();
    for (const auto& id : *head_) {
      if (!id) return nullptr;
      sink_.head.push_back(*id);
    }
    return &sink_;
  }

  // The head tuples of the matches of `pattern`, the whole body, for `row` added to the key's
  // tuples without rows; false when the sink declined them, nothing charged, and the body is to
  // be scanned for rows.
  std::expected<bool, QueryEngineError> take_matches(EvalMachine& machine,
                                                     const Clause::DataPattern& pattern,
                                                     const Row& row) {
    ExecContext& context = machine.context();
    matches_.reset(context.memo, id_, *head_, free_positions(context.memo.key(id_)),
                   context.changed);
    return machine.scans().scan_matches(context, pattern, std::span(&row, 1), matches_);
  }

  // PlannedScans::reads_same_range for the head row `row` of this key, its yes kept: the
  // patterns, the head slots and the key's bound positions make the same answer for every row
  // made from them.
  bool reads_same_range(EvalMachine& machine, const Clause::DataPattern& first,
                        const Clause::DataPattern& second, const Row& row) {
    const std::optional<std::uint64_t> bound = key_shape(machine);
    const SameRange asked{&first, &second, head_, bound.value_or(0)};
    if (bound && asked == same_range_) return true;
    if (!machine.scans().reads_same_range(first, second, row)) return false;
    same_range_ = asked;
    return true;
  }

  // machine.plan of `body` for the head row `row` of this key, the last one kept: the head
  // slots and the key's bound positions decide which variables the row binds.
  const std::vector<const Clause*>& head_plan(EvalMachine& machine, std::span<const Clause> body,
                                              const Row& row) {
    const std::optional<std::uint64_t> bound = key_shape(machine);
    const PlanAsked asked{body.data(), body.size(), head_, bound.value_or(0)};
    if (bound && plan_ != nullptr && asked == plan_asked_) return *plan_;
    plan_ = &machine.plan(body, std::span(&row, 1));
    plan_asked_ = asked;
    return *plan_;
  }

  // One bit per argument the key fixes; absent for a key of more than 64 arguments.
  std::optional<std::uint64_t> key_shape(EvalMachine& machine) const {
    const RuleKeyView key = machine.context().memo.key(id_);
    if (key.args.size() > 64) return std::nullopt;
    std::uint64_t bound = 0;
    for (std::size_t i = 0; i < key.args.size(); ++i) {
      if (key.args[i]) bound |= std::uint64_t{1} << i;
    }
    return bound;
  }

  // The key's free argument positions, worked out on first use (a key fixing every argument
  // leaves it empty and finds it again).
  const std::vector<std::size_t>& free_positions(RuleKeyView key) {
    std::vector<std::size_t>& free = free_;
    if (free.empty()) {
      for (std::size_t i = 0; i < key.args.size(); ++i) {
        if (!key.args[i]) free.push_back(i);
      }
    }
    return free;
  }

  // Adds the head values of each body result (those left in the sink, then those of the rows)
  // to the key's tuples, noting any new tuple in `changed`. Fails with UnboundVariable naming a
  // head variable a result does not bind.
  StepResult store(EvalMachine& machine, std::vector<Row>& results) {
    ExecContext& context = machine.context();
    for (const HeadSink::Pending& feed : sink_.pending()) {
      // Found again: interning keys since the feed may have moved the tables (not their
      // tuples).
      const SlotTable& tuples = *context.memo.find(feed.callee);
      if (feed.mapping.store(context.memo, id_, tuples, feed.begin, feed.end))
        context.changed = true;
    }
    sink_.drop_pending();
    if (results.empty()) return {};
    const Rule& rule = (*definitions_)[next_ - 1];
    const std::vector<std::optional<VarId>>& head = *head_;
    const auto lacks = [&head](const Row& row) {
      return std::ranges::any_of(head, [&row](const auto& id) { return !id || !row.binds(*id); });
    };
    // The body's rows come in no particular order; the failure names the variable of the
    // first row in row order that lacks one.
    if (std::ranges::any_of(results, lacks)) {
      sort_rows(results);
      const Row& failing = *std::ranges::find_if(results, lacks);
      for (std::size_t i = 0; i < rule.arity(); ++i) {
        if (!head[i] || !failing.binds(*head[i]))
          return std::unexpected(QueryEngineError::unbound_variable(head_variable(rule, i)));
      }
    }
    // The key's own arguments are left out of its tuples.
    const std::vector<std::size_t>& free = free_positions(context.memo.key(id_));
    std::vector<std::uint64_t>& tuple = tuple_;
    tuple.resize(free.size());
    for (const Row& result : results) {
      for (std::size_t k = 0; k < free.size(); ++k)
        tuple[k] = context.memo.slot(*result.get(*head[free[k]]));
      if (context.memo.insert(id_, tuple)) context.changed = true;
    }
    return {};
  }

  RuleId id_;
  // The rule's definitions once the call is evaluated; null before.
  const std::vector<Rule>* definitions_ = nullptr;
  std::size_t next_ = 0;
  bool waiting_ = false;
  // The head slots of the definition under evaluation.
  const std::vector<std::optional<VarId>>* head_ = nullptr;
  // Offered to the body of the definition under evaluation.
  HeadSink sink_;
  // The key's free argument positions once a result was stored (a key fixing every argument
  // leaves it empty and finds it again), and room for one tuple of them.
  std::vector<std::size_t> free_;
  std::vector<std::uint64_t> tuple_;
  // The rows of a body of one data pattern, until they are stored.
  std::vector<Row> results_;
  // Takes the matches of a body of one data pattern instead of rows.
  HeadTupleSink matches_;
  // The head row a definition left unused, and the head slots it was made for (null when
  // none is kept).
  Row kept_row_;
  const std::vector<std::optional<VarId>>* kept_head_ = nullptr;
  // The pattern that read kept_row_ and reached no datom; null when it reached some.
  const Clause::DataPattern* read_empty_ = nullptr;
  // The last question reads_same_range answered yes to.
  struct SameRange {
    const Clause::DataPattern* first = nullptr;
    const Clause::DataPattern* second = nullptr;
    const std::vector<std::optional<VarId>>* head = nullptr;
    std::uint64_t bound = 0;
    friend bool operator==(const SameRange&, const SameRange&) = default;
  };
  SameRange same_range_;
  // The last plan head_plan asked the machine for, and what it was asked (the machine keeps
  // its plans where they are for the run).
  struct PlanAsked {
    const Clause* body = nullptr;
    std::size_t size = 0;
    const std::vector<std::optional<VarId>>* head = nullptr;
    std::uint64_t bound = 0;
    friend bool operator==(const PlanAsked&, const PlanAsked&) = default;
  };
  PlanAsked plan_asked_;
  const std::vector<const Clause*>* plan_ = nullptr;
};

}  // namespace

std::unique_ptr<Frame> call_rule_frame(EvalMachine& machine, RuleId id) {
  if (std::unique_ptr<Frame> spare = machine.take_spare(SpareKind::kCallRule)) {
    static_cast<CallRuleFrame&>(*spare).reset(id);
    return spare;
  }
  return std::make_unique<CallRuleFrame>(id);
}

std::expected<std::uint64_t, QueryEngineError> replay_rule(ExecContext& context, RuleId id,
                                                           std::uint64_t pass) {
  std::uint64_t charged = 0;
  // (pattern, its next callee): an explicit stack, as complete patterns can nest as deep as
  // the data's chains.
  std::vector<std::pair<RuleId, std::size_t>> stack;
  const auto reach = [&](RuleId reached) -> StepResult {
    RuleProgress& progress = context.memo.progress(reached);
    progress.pass = pass;
    if (auto paid = context.charge_datoms(progress.own_datoms); !paid) return paid;
    charged += progress.own_datoms;
    stack.emplace_back(reached, 0);
    return {};
  };
  if (auto reached = reach(id); !reached) return std::unexpected(std::move(reached).error());
  while (!stack.empty()) {
    const auto [current, next] = stack.back();
    const std::span<const RuleId> callees = context.memo.callees(current);
    if (next == callees.size()) {
      stack.pop_back();
      continue;
    }
    ++stack.back().second;
    const RuleId callee = callees[next];
    if (pass != 0 && context.memo.progress(callee).pass == pass) continue;
    if (auto reached = reach(callee); !reached) return std::unexpected(std::move(reached).error());
  }
  return charged;
}

}  // namespace tavoro::query::detail
