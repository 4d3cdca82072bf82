#include "tavoro/query/exec/clause_eval.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <variant>

#include "eval_machine.hpp"
#include "tavoro/query/exec/call_clause.hpp"
#include "tavoro/query/exec/pattern_scan.hpp"
#include "tavoro/query/exec/value_presentation.hpp"

namespace tavoro::query {

namespace detail {

namespace {

// A clause list in plan order. Clauses that need no sub-evaluation run inside one step; each
// not, or and rule call is pushed as a child and its rows collected at the next step.
class ClausesFrame final : public Frame {
 public:
  ClausesFrame(std::span<const Clause> clauses, std::vector<Row> rows, bool negated, bool ordered,
               HeadSink* sink)
      : clauses_(clauses),
        rows_(std::move(rows)),
        negated_(negated),
        ordered_(ordered),
        distinct_(rows_.size() < 2),
        sink_(sink) {}

  // Where to note, when the list finishes, whether its rows are known to hold no duplicates.
  void report_distinct(bool* distinct) noexcept { distinct_out_ = distinct; }

  StepResult step(EvalMachine& machine) override {
    if (clauses_.empty()) return done(machine);
    ExecContext& context = machine.context();
    if (!planned_) {
      // One plan per list, made from the input rows only.
      plan_ = &machine.plan(clauses_, rows_);
      planned_ = true;
    } else if (waiting_) {
      waiting_ = false;
      rows_ = machine.take_result();
      distinct_ = false;
      if (!settle(context)) return done(machine);
    }
    while (next_ < plan_->size()) {
      const Clause& clause = *(*plan_)[next_++];
      if (auto child = nested_frame(clause)) {
        machine.push(std::move(child));
        waiting_ = true;
        return {};
      }
      auto rows = eval_flat_clause(machine, clause);
      if (!rows) return std::unexpected(std::move(rows).error());
      rows_ = std::move(*rows);
      distinct_ = distinct_ && keeps_rows_distinct(context, clause);
      if (!settle(context)) return done(machine);
    }
    return done(machine);
  }

 private:
  StepResult done(EvalMachine& machine) {
    if (distinct_out_ != nullptr) *distinct_out_ = distinct_ || rows_.size() < 2;
    return machine.finish(std::move(rows_));
  }

  // Sorts and deduplicates the rows, as the next clause's failures and rule calls follow row
  // order; false when none is left. The last clause's rows are left as they are unless the
  // caller asked for them in order. Rows known to be distinct stay as they are before a clause
  // that runs in any order.
  bool settle(const ExecContext& context) {
    const bool last = next_ >= plan_->size();
    if (last && !ordered_) return !rows_.empty();
    if (!last && distinct_ && runs_in_any_order(context, *(*plan_)[next_])) {
      sorted_ = false;
      return !rows_.empty();
    }
    sort_rows(rows_);
    sorted_ = true;
    // Rows binding different variables may meet once a scan binds more of them.
    distinct_ = rows_bind_alike(rows_);
    return !rows_.empty();
  }

  // True for a scan of datoms used as stored, and for a pure predicate, which yield the same
  // rows and fail alike whatever the order of distinct rows.
  static bool runs_in_any_order(const ExecContext& context, const Clause& clause) {
    if (const auto* p = std::get_if<Clause::Predicate>(&clause.node))
      return predicate_runs_unordered(*p);
    return std::holds_alternative<Clause::DataPattern>(clause.node) &&
           presents_as_stored(context.protection_view);
  }

  // True when distinct input rows give distinct rows through `clause`: a filter, or a scan that
  // names every one of e, a and v of datoms used as stored, which no current view holds twice.
  static bool keeps_rows_distinct(const ExecContext& context, const Clause& clause) {
    if (std::holds_alternative<Clause::Predicate>(clause.node)) return true;
    const auto* pattern = std::get_if<Clause::DataPattern>(&clause.node);
    if (pattern == nullptr || !presents_as_stored(context.protection_view)) return false;
    if (pattern->e.is_blank() || pattern->a.is_blank() || pattern->v.is_blank()) return false;
    const auto source = context.sources.find(pattern->source);
    return source != context.sources.end() && source->second != nullptr &&
           source->second->view.kind != db::ViewKind::History;
  }

  // The child frame of a not, an or or a rule call; null for the other kinds.
  std::unique_ptr<Frame> nested_frame(const Clause& clause) {
    if (const auto* n = std::get_if<Clause::Not>(&clause.node))
      return not_frame(*n, std::move(rows_));
    if (const auto* o = std::get_if<Clause::Or>(&clause.node))
      return or_frame(*o, std::move(rows_), negated_);
    if (const auto* r = std::get_if<Clause::RuleCall>(&clause.node)) {
      HeadSink* sink = next_ == plan_->size() ? sink_ : nullptr;
      return rule_call_frame(*r, std::move(rows_), negated_, sink);
    }
    return nullptr;
  }

  EvalResult eval_flat_clause(EvalMachine& machine, const Clause& clause) {
    ExecContext& context = machine.context();
    if (const auto* p = std::get_if<Clause::DataPattern>(&clause.node))
      return machine.scans().scan(context, *p, std::move(rows_));
    if (const auto* p = std::get_if<Clause::Predicate>(&clause.node)) {
      if (!sorted_) return eval_predicate_clause_unordered(context, *p, std::move(rows_));
      return eval_predicate_clause(context, *p, std::move(rows_));
    }
    return eval_call_clause(context, std::get<Clause::Function>(clause.node), std::move(rows_));
  }

  std::span<const Clause> clauses_;
  std::vector<Row> rows_;
  bool negated_;
  bool ordered_;
  // The rows hold no duplicates.
  bool distinct_;
  // False when settle left distinct rows out of order for a clause that runs in any order.
  bool sorted_ = true;
  // Offered to the last clause; null when the rows are wanted.
  HeadSink* sink_;
  bool* distinct_out_ = nullptr;
  // Owned by the machine, which outlives every frame.
  const std::vector<const Clause*>* plan_ = nullptr;
  std::size_t next_ = 0;
  bool planned_ = false;
  bool waiting_ = false;
};

}  // namespace

std::unique_ptr<Frame> clauses_frame(std::span<const Clause> clauses, std::vector<Row> rows,
                                     bool negated, bool ordered, HeadSink* sink) {
  return std::make_unique<ClausesFrame>(clauses, std::move(rows), negated, ordered, sink);
}

}  // namespace detail

std::expected<std::vector<Row>, QueryEngineError> eval_clauses(ExecContext& context,
                                                               std::span<const Clause> clauses,
                                                               std::vector<Row> rows,
                                                               const RuleStack& stack) {
  detail::EvalMachine machine(context, stack);
  return machine.run(detail::clauses_frame(clauses, std::move(rows), false, true));
}

std::expected<std::vector<Row>, QueryEngineError> eval_clauses_in_any_order(
    ExecContext& context, std::span<const Clause> clauses, std::vector<Row> rows, bool* distinct) {
  detail::EvalMachine machine(context, {});
  auto root =
      std::make_unique<detail::ClausesFrame>(clauses, std::move(rows), false, false, nullptr);
  bool known_distinct = false;
  root->report_distinct(&known_distinct);
  auto out = machine.run(std::move(root));
  // Rows binding different variables go out in order, as the first of them that lacks a
  // variable decides the failure the caller reports.
  if (out && !rows_bind_alike(*out)) {
    sort_rows(*out);
    known_distinct = true;
  }
  if (distinct != nullptr) *distinct = out.has_value() && known_distinct;
  return out;
}

}  // namespace tavoro::query
