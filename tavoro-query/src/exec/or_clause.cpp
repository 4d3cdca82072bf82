// (or branch...) and (or-join [vars] branch...): each row extended by what each branch derives
// for it.
#include <utility>

#include "eval_machine.hpp"

namespace tavoro::query::detail {

namespace {

class OrFrame final : public Frame {
 public:
  OrFrame(const Clause::Or& clause, std::vector<Row> rows, bool negated)
      : clause_(clause), rows_(std::move(rows)), negated_(negated) {}

  StepResult step(EvalMachine& machine) override {
    if (waiting_) {
      waiting_ = false;
      merge(rows_[row_], machine.take_result());
      if (++branch_ == clause_.branches.size()) {
        branch_ = 0;
        ++row_;
      }
    } else if (clause_.join_vars) {
      join_ids_ = variable_ids(machine.context().variables, *clause_.join_vars);
    }
    // An or without branches derives nothing for any row.
    if (row_ == rows_.size() || clause_.branches.empty()) return machine.finish(std::move(out_));
    const Row& row = rows_[row_];
    Row input = clause_.join_vars ? restrict_row(row, join_ids_) : row;
    machine.push(clauses_frame(clause_.branches[branch_], single_row(std::move(input)), negated_));
    waiting_ = true;
    return {};
  }

 private:
  // Appends `row` extended by each branch result: the join variables (or-join), or every
  // variable the result binds (or), that it binds; a value that does not unify with the row's
  // own drops that result.
  void merge(const Row& row, const std::vector<Row>& results) {
    for (const Row& result : results) {
      Row merged = row;
      if (extend(merged, result)) out_.push_back(std::move(merged));
    }
  }

  bool extend(Row& merged, const Row& result) const {
    if (clause_.join_vars) {
      for (const VarId id : join_ids_) {
        if (!bind_from(merged, result, id)) return false;
      }
      return true;
    }
    for (std::size_t i = 0; i < result.width(); ++i) {
      if (!bind_from(merged, result, static_cast<VarId>(i))) return false;
    }
    return true;
  }

  static bool bind_from(Row& merged, const Row& result, VarId id) {
    const core::DatomValue* value = result.get(id);
    return value == nullptr || unify_or_bind(merged, id, *value);
  }

  const Clause::Or& clause_;
  std::vector<Row> rows_;
  bool negated_;
  std::vector<VarId> join_ids_;
  std::vector<Row> out_;
  std::size_t row_ = 0;
  std::size_t branch_ = 0;
  bool waiting_ = false;
};

}  // namespace

std::unique_ptr<Frame> or_frame(const Clause::Or& clause, std::vector<Row> rows, bool negated) {
  return std::make_unique<OrFrame>(clause, std::move(rows), negated);
}

}  // namespace tavoro::query::detail
