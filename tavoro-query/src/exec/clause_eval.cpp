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
        alike_(rows_.size() < 2),
        sink_(sink) {}

  // Where to note, when the list finishes, whether its rows are known to hold no duplicates.
  void report_distinct(bool* distinct) noexcept { distinct_out_ = distinct; }

  // Offers the matches of a last data pattern to `sink` (see eval_clauses_in_any_order); `fed`
  // is set when the sink took them.
  void offer_matches(MatchSink* sink, bool* fed) noexcept {
    match_sink_ = sink;
    fed_out_ = fed;
  }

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
      alike_ = false;
      if (!settle(context)) return done(machine);
    }
    while (next_ < plan_->size()) {
      const Clause& clause = *(*plan_)[next_++];
      if (auto child = nested_frame(clause)) {
        machine.push(std::move(child));
        waiting_ = true;
        return {};
      }
      if (next_ + 1 == plan_->size() && match_sink_ != nullptr) {
        auto fed = feed_sink_joined(machine, clause, *(*plan_)[next_]);
        if (!fed) return std::unexpected(std::move(fed).error());
        // The sink borrows from the rows it was given: they go back in place of the matches.
        if (*fed) return fed_done(machine);
      }
      if (next_ == plan_->size() && match_sink_ != nullptr) {
        auto fed = feed_sink(machine, clause);
        if (!fed) return std::unexpected(std::move(fed).error());
        // The sink borrows from the rows it was given: they go back in place of the matches.
        if (*fed) return fed_done(machine);
      }
      auto rows = eval_flat_clause(machine, clause);
      if (!rows) return std::unexpected(std::move(rows).error());
      rows_ = std::move(*rows);
      distinct_ = distinct_ && keeps_rows_distinct(context, clause);
      alike_ = alike_ && keeps_rows_alike(clause);
      if (!settle(context)) return done(machine);
    }
    return done(machine);
  }

 private:
  StepResult fed_done(EvalMachine& machine) {
    match_sink_->finish();
    if (fed_out_ != nullptr) *fed_out_ = true;
    return done(machine);
  }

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
    alike_ = distinct_;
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

  // True when input rows that bind the same variables give rows that do through `clause`: a
  // filter, or a scan, which binds its free variables in every row it makes.
  static bool keeps_rows_alike(const Clause& clause) {
    return std::holds_alternative<Clause::Predicate>(clause.node) ||
           std::holds_alternative<Clause::DataPattern>(clause.node);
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

  // Hands the matches of `clause`, the last, to the sink when it is a data pattern whose rows
  // would be distinct and bind alike; true when the sink took them all. A sink that declines
  // has cost nothing: the fuel and the count of visited datoms are put back for the scan that
  // follows, which charges the same datoms again.
  std::expected<bool, QueryEngineError> feed_sink(EvalMachine& machine, const Clause& clause) {
    ExecContext& context = machine.context();
    const auto* pattern = std::get_if<Clause::DataPattern>(&clause.node);
    if (pattern == nullptr || !distinct_ || !keeps_rows_distinct(context, clause) ||
        !(alike_ || rows_bind_alike(rows_))) {
      return false;
    }
    return machine.scans().scan_matches(context, *pattern, rows_, *match_sink_);
  }

  // Hands the matches of `last` over the rows of `clause`, the one before it, to the sink, as
  // feed_sink does, when both are data patterns that keep the rows distinct and in the order
  // they are made, so that nothing happens to the rows between the two scans.
  std::expected<bool, QueryEngineError> feed_sink_joined(EvalMachine& machine, const Clause& clause,
                                                         const Clause& last) {
    ExecContext& context = machine.context();
    const auto* first = std::get_if<Clause::DataPattern>(&clause.node);
    const auto* second = std::get_if<Clause::DataPattern>(&last.node);
    if (first == nullptr || second == nullptr || !distinct_ ||
        !keeps_rows_distinct(context, clause) || !keeps_rows_distinct(context, last) ||
        !runs_in_any_order(context, last) || !(alike_ || rows_bind_alike(rows_))) {
      return false;
    }
    return machine.scans().scan_joined(context, *first, *second, rows_, *match_sink_);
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
  // The rows are known to bind the same variables (false when they may not).
  bool alike_;
  // False when settle left distinct rows out of order for a clause that runs in any order.
  bool sorted_ = true;
  // Offered to the last clause; null when the rows are wanted.
  HeadSink* sink_;
  bool* distinct_out_ = nullptr;
  MatchSink* match_sink_ = nullptr;
  bool* fed_out_ = nullptr;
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
    ExecContext& context, std::span<const Clause> clauses, std::vector<Row> rows, bool* distinct,
    MatchSink* sink) {
  detail::EvalMachine machine(context, {});
  auto root =
      std::make_unique<detail::ClausesFrame>(clauses, std::move(rows), false, false, nullptr);
  bool known_distinct = false;
  root->report_distinct(&known_distinct);
  bool fed = false;
  root->offer_matches(sink, &fed);
  auto out = machine.run(std::move(root));
  // Rows binding different variables go out in order, as the first of them that lacks a
  // variable decides the failure the caller reports. Rows a sink borrowed bind alike.
  if (out && !fed && !rows_bind_alike(*out)) {
    sort_rows(*out);
    known_distinct = true;
  }
  if (distinct != nullptr) *distinct = out.has_value() && known_distinct;
  return out;
}

}  // namespace tavoro::query
