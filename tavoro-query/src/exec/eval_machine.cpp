#include "eval_machine.hpp"

#include <utility>

namespace tavoro::query::detail {

ActiveRules::ActiveRules(RuleStack stack)
    : stack_(std::move(stack)), keys_(stack_.begin(), stack_.end()) {}

void ActiveRules::push(const RuleKey& key) {
  stack_.push_back(key);
  keys_.insert(key);
}

void ActiveRules::pop() {
  keys_.erase(keys_.find(stack_.back()));
  stack_.pop_back();
}

void ActiveRules::truncate(std::size_t size) {
  while (stack_.size() > size)
    pop();
}

EvalMachine::EvalMachine(ExecContext& context, RuleStack stack)
    : context_(context), active_(std::move(stack)) {}

EvalResult EvalMachine::run(std::unique_ptr<Frame> root) {
  const std::size_t base = active_.size();
  frames_.push_back(std::move(root));
  while (!frames_.empty()) {
    finished_ = false;
    // The frame object stays put while it pushes a child: frames_ holds pointers.
    if (auto stepped = frames_.back()->step(*this); !stepped) {
      frames_.clear();
      active_.truncate(base);
      return std::unexpected(std::move(stepped).error());
    }
    if (finished_) frames_.pop_back();
  }
  return std::move(result_);
}

void EvalMachine::push(std::unique_ptr<Frame> child) {
  frames_.push_back(std::move(child));
}

StepResult EvalMachine::finish(std::vector<Row> rows) {
  result_ = std::move(rows);
  finished_ = true;
  return {};
}

}  // namespace tavoro::query::detail
