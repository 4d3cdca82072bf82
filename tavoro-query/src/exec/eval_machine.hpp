// The evaluation stack behind eval_clauses: every sub-evaluation (a clause list, a not or or
// clause, a rule call, one call_rule) is a frame on a heap-allocated stack, advanced one step at
// a time by a loop, instead of a nested C++ call. Recursion depth is then bounded by memory, not
// by the thread's stack.
//
// Protocol: each step of a frame either pushes exactly one child frame and returns, or finishes
// with its rows. When a child finishes, its parent's next step collects the child's rows with
// take_result. A failing step ends the whole evaluation.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <set>
#include <span>
#include <vector>

#include "tavoro/query/exec/exec_context.hpp"
#include "tavoro/query/exec/row.hpp"
#include "tavoro/query/exec/rule_key.hpp"
#include "tavoro/query/plan/clause.hpp"
#include "tavoro/query/query_error.hpp"

namespace tavoro::query::detail {

using EvalResult = std::expected<std::vector<Row>, QueryEngineError>;
using StepResult = std::expected<void, QueryEngineError>;

// The rule stack with a set of its keys beside it, so that the cut-off test stays cheap when
// a rule recurses through many thousands of distinct calls.
class ActiveRules {
 public:
  explicit ActiveRules(RuleStack stack);

  // True when a call with an equal key (same name, same arguments by datom_value_eq, absent
  // where absent) is being evaluated.
  [[nodiscard]] bool rule_in_progress(const RuleKey& key) const { return keys_.contains(key); }
  [[nodiscard]] bool empty() const noexcept { return stack_.empty(); }
  [[nodiscard]] std::size_t size() const noexcept { return stack_.size(); }
  void push(const RuleKey& key);
  // REQUIRES: !empty().
  void pop();
  // Pops down to `size` entries.
  void truncate(std::size_t size);

 private:
  RuleStack stack_;
  std::multiset<RuleKey> keys_;
};

class EvalMachine;

class Frame {
 public:
  virtual ~Frame() = default;
  // Pushes one child or finishes; see the protocol above.
  [[nodiscard]] virtual StepResult step(EvalMachine& machine) = 0;
};

class EvalMachine {
 public:
  EvalMachine(ExecContext& context, RuleStack stack);

  // Runs `root` and everything it pushes to the end: its rows or the first failure. On failure
  // every frame is dropped and the rule stack is back where it started.
  [[nodiscard]] EvalResult run(std::unique_ptr<Frame> root);

  [[nodiscard]] ExecContext& context() noexcept { return context_; }
  [[nodiscard]] ActiveRules& active_rules() noexcept { return active_; }

  // Makes `child` the running frame; the caller's next step comes after the child finishes.
  void push(std::unique_ptr<Frame> child);
  // Ends the running frame with `rows`.
  StepResult finish(std::vector<Row> rows);
  // The rows of the child that finished last.
  [[nodiscard]] std::vector<Row> take_result() noexcept { return std::move(result_); }

 private:
  ExecContext& context_;
  ActiveRules active_;
  std::vector<std::unique_ptr<Frame>> frames_;
  std::vector<Row> result_;
  bool finished_ = false;
};

// A conjunction of clauses over `rows`. `negated`: the list is (inside) a not body, so its rule
// calls run their own fixpoint.
[[nodiscard]] std::unique_ptr<Frame> clauses_frame(std::span<const Clause> clauses,
                                                   std::vector<Row> rows, bool negated);
[[nodiscard]] std::unique_ptr<Frame> not_frame(const Clause::Not& clause, std::vector<Row> rows);
[[nodiscard]] std::unique_ptr<Frame> or_frame(const Clause::Or& clause, std::vector<Row> rows,
                                              bool negated);
[[nodiscard]] std::unique_ptr<Frame> rule_call_frame(const Clause::RuleCall& clause,
                                                     std::vector<Row> rows, bool negated);
// One evaluation of every definition of `key`'s rule, its tuples added to the memo; finishes
// with no rows.
[[nodiscard]] std::unique_ptr<Frame> call_rule_frame(RuleKey key);

// A one-row list.
[[nodiscard]] inline std::vector<Row> single_row(Row row) {
  std::vector<Row> rows;
  rows.push_back(std::move(row));
  return rows;
}

}  // namespace tavoro::query::detail
