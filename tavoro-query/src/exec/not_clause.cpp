// (not clause...) and (not-join [vars] clause...): a row survives when its body finds nothing.
#include <utility>

#include "eval_machine.hpp"

namespace tavoro::query::detail {

namespace {

class NotFrame final : public Frame {
 public:
  NotFrame(const Clause::Not& clause, std::vector<Row> rows)
      : clause_(clause), rows_(std::move(rows)) {}

  StepResult step(EvalMachine& machine) override {
    if (waiting_) {
      waiting_ = false;
      // The full row goes on, not the restricted one the body saw.
      if (machine.take_result().empty()) out_.push_back(std::move(rows_[next_ - 1]));
    } else if (clause_.join_vars) {
      join_ids_ = variable_ids(machine.context().variables, *clause_.join_vars);
    }
    if (next_ == rows_.size()) return machine.finish(std::move(out_));
    const Row& row = rows_[next_++];
    // A not-join body sees only the join variables the row binds; a not body sees them all.
    Row input = clause_.join_vars ? restrict_row(row, join_ids_) : row;
    // Rule calls in the body run to their own fixpoint: the verdict must not rest on a memo
    // that a later pass would still extend.
    machine.push(clauses_frame(clause_.body, single_row(std::move(input)), true));
    waiting_ = true;
    return {};
  }

 private:
  const Clause::Not& clause_;
  std::vector<Row> rows_;
  std::vector<VarId> join_ids_;
  std::vector<Row> out_;
  std::size_t next_ = 0;
  bool waiting_ = false;
};

}  // namespace

std::unique_ptr<Frame> not_frame(const Clause::Not& clause, std::vector<Row> rows) {
  return std::make_unique<NotFrame>(clause, std::move(rows));
}

}  // namespace tavoro::query::detail
