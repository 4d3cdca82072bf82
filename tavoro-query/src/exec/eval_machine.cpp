/*
 * Steps the topmost evaluation frame in a loop until none is left, and keeps the state the frames
 * share: the rule calls under way, how far bodies have read their callees, and the plans and head
 * slots found so far. A step that pushes a child hands control to it; a step that finishes leaves
 * its rows in a single result slot, which the parent reads on its next step. Plans and heads are
 * keyed by the addresses of clauses and rules, so those lists must stay in place while the machine
 * is in use.
 */
#include "eval_machine.hpp"

#include <algorithm>
#include <utility>

#include "tavoro/query/plan/clause_planner.hpp"
#include "value_hash.hpp"

namespace tavoro::query::detail {

std::size_t FeedLog::KeyHash::operator()(const Key& key) const noexcept {
  // The clause counts by its address, so two calls of one rule at different places in a body keep
  // separate counts.
  const auto& [clause, caller, callee] = key;
  return hash_combine(hash_combine(reinterpret_cast<std::uintptr_t>(clause), caller), callee);
}

std::size_t FeedLog::fed(const Clause::RuleCall* clause, RuleId caller, RuleId callee) const {
  const auto found = counts_.find({clause, caller, callee});
  return found == counts_.end() ? 0 : found->second;
}

void FeedLog::note(const Clause::RuleCall* clause, RuleId caller, RuleId callee,
                   std::size_t count) {
  std::size_t& noted = counts_[{clause, caller, callee}];
  // The count never goes down: noting 5 after 8 leaves 8, as the head tuples of the first 8 are
  // already accounted for.
  noted = std::max(noted, count);
}

void ActiveRules::push(ActiveCall call) {
  if (call.id >= depth_.size()) depth_.resize(std::size_t{call.id} + 1);
  ++depth_[call.id];
  // The callee list is shared by the whole stack, so its present end is where this call's part
  // begins. With two calls noted by the caller, the new call begins at 2; if it notes three, pop
  // cuts the list from 5 back to 2 and the caller's part is the tail again.
  call.callees_begin = callees_.size();
  stack_.push_back(call);
}

ActiveCall ActiveRules::pop() {
  ActiveCall call = stack_.back();
  stack_.pop_back();
  callees_.resize(call.callees_begin);
  --depth_[call.id];
  return call;
}

void ActiveRules::truncate(std::size_t size) {
  while (stack_.size() > size)
    pop();
}

// Must follow the pop of the call it reports: while that is still on the stack, top() is the
// callee itself and would be charged in its caller's place.
void ActiveRules::note_call(RuleId id, bool complete, std::uint64_t datoms) {
  ActiveCall* caller = top();
  if (caller == nullptr) return;
  callees_.push_back(id);
  caller->callee_datoms += datoms;
  // Only ever cleared here, so one callee that is not final keeps the caller incomplete whatever
  // later calls report.
  if (!complete) caller->complete = false;
}

EvalMachine::EvalMachine(ExecContext& context, const RuleStack& stack) : context_(context) {
  // Calls already under way when the evaluation starts are not ours to judge complete.
  for (const RuleKey& key : stack)
    active_.push({.id = context.memo.intern(key),
                  .visited_at_start = 0,
                  .callee_datoms = 0,
                  .complete = false});
}

EvalResult EvalMachine::run(std::unique_ptr<Frame> root) {
  // A failure unwinds to these sizes, not to zero, so the calls the constructor pushed remain in
  // progress.
  const std::size_t base = active_.size();
  const std::size_t loops = passes_.size();
  frames_.push_back(std::move(root));
  while (!frames_.empty()) {
    finished_ = false;
    // The frame object stays put while it pushes a child: frames_ holds pointers.
    if (auto stepped = frames_.back()->step(*this); !stepped) {
      frames_.clear();
      active_.truncate(base);
      passes_.resize(loops);
      // Head tuples waiting in dropped frames never reach the memo.
      feed_log_ = {};
      return std::unexpected(std::move(stepped).error());
    }
    // True only when the step called finish, and then the top frame is the one that stepped. After
    // a push it is still false, and the new child is stepped next.
    if (finished_) {
      if (const SpareKind kind = frames_.back()->spare_kind(); kind != SpareKind::kNone)
        spare_[static_cast<std::size_t>(kind)].push_back(std::move(frames_.back()));
      frames_.pop_back();
    }
  }
  return std::move(result_);
}

std::size_t EvalMachine::PlanKeyHash::operator()(const PlanKey& key) const noexcept {
  const auto& [clauses, length, bound] = key;
  std::size_t h = hash_combine(reinterpret_cast<std::uintptr_t>(clauses), length);
  for (const std::uint64_t word : bound)
    h = hash_combine(h, word);
  return h;
}

namespace {

// Puts `entry` among the last ones found, in place of the oldest.
template <typename Entry, std::size_t N>
void note_last(std::array<const Entry*, N>& last, std::size_t& next, const Entry* entry) {
  last[next] = entry;
  next = (next + 1) % N;
}

}  // namespace

const std::vector<Rule>* EvalMachine::definitions(std::string_view name) {
  // Compares the address and length, not the characters. A name not found is not remembered, so
  // the last pair stays valid.
  if (last_definitions_ != nullptr && name.data() == last_rule_name_.data() &&
      name.size() == last_rule_name_.size())
    return last_definitions_;
  const auto found = context_.rules.find(name);
  if (found == context_.rules.end()) return nullptr;
  last_rule_name_ = name;
  last_definitions_ = &found->second;
  return last_definitions_;
}

const std::vector<const Clause*>& EvalMachine::plan(std::span<const Clause> clauses,
                                                    std::span<const Row> rows) {
  const VariableTable& table = context_.variables;
  // Found with the words of the last lookup's key, so that a plan made before costs no
  // allocation.
  std::vector<std::uint64_t> bound = std::move(bound_scratch_);
  const std::size_t variables = table.size();
  // One bit per variable, rounded up to whole words: 70 variables take (70 + 63) / 64 = 2 words,
  // and id 65 is bit 1 of word 1.
  bound.assign((variables + 63) / 64, 0);
  // Without rows, all_of would hold for every variable; the test makes an empty input count as
  // binding nothing. A variable that only some rows bind counts as unbound too.
  if (!rows.empty()) {
    for (std::size_t i = 0; i < variables; ++i) {
      const auto id = static_cast<VarId>(i);
      if (std::ranges::all_of(rows, [id](const Row& row) { return row.binds(id); }))
        bound[i / 64] |= std::uint64_t{1} << (i % 64);
    }
  }
  for (const Plans::value_type* last : last_plans_) {
    if (last != nullptr && std::get<0>(last->first) == clauses.data() &&
        std::get<1>(last->first) == clauses.size() && std::get<2>(last->first) == bound) {
      bound_scratch_ = std::move(bound);
      return last->second;
    }
  }
  PlanKey key{clauses.data(), clauses.size(), std::move(bound)};
  if (const auto found = plans_.find(key); found != plans_.end()) {
    // The key did not enter the map, so its words go back to serve the next lookup. A new plan
    // keeps them in its stored key instead.
    bound_scratch_ = std::move(std::get<2>(key));
    note_last(last_plans_, last_plan_next_, &*found);
    return found->second;
  }
  auto [it, added] = plans_.try_emplace(std::move(key));
  if (added) {
    BoundSet names;
    // Read from the stored key, since `bound` and `key` have been moved from.
    const std::vector<std::uint64_t>& words = std::get<2>(it->first);
    for (std::size_t i = 0; i < variables; ++i) {
      if ((words[i / 64] >> (i % 64) & 1) != 0) names.insert(table.name(static_cast<VarId>(i)));
    }
    it->second = plan_clauses(clauses, std::move(names), context_.sources);
  }
  note_last(last_plans_, last_plan_next_, &*it);
  return it->second;
}

const std::vector<std::optional<VarId>>& EvalMachine::head_ids(const Rule& rule) {
  for (const Heads::value_type* last : last_heads_) {
    if (last != nullptr && last->first == &rule) return last->second;
  }
  auto [it, added] = heads_.try_emplace(&rule);
  if (added) {
    for (std::size_t i = 0; i < rule.arity(); ++i) {
      // An id absent from the table is stored as an empty slot, so positions still match the head:
      // with one required variable, i = 2 reads vars[1].
      it->second.push_back(context_.variables.find(
          i < rule.required.size() ? rule.required[i] : rule.vars[i - rule.required.size()]));
    }
  }
  note_last(last_heads_, last_head_next_, &*it);
  return it->second;
}

std::vector<Row> EvalMachine::take_rows() noexcept {
  if (spare_rows_.empty()) return {};
  std::vector<Row> rows = std::move(spare_rows_.back());
  spare_rows_.pop_back();
  return rows;
}

void EvalMachine::keep_rows(std::vector<Row> rows) {
  // A list without capacity has no room worth keeping, and past the limit the list is simply freed
  // on return.
  if (rows.capacity() == 0 || spare_rows_.size() == kSpareRowLists) return;
  rows.clear();
  spare_rows_.push_back(std::move(rows));
}

std::unique_ptr<Frame> EvalMachine::take_spare(SpareKind kind) noexcept {
  std::vector<std::unique_ptr<Frame>>& spare = spare_[static_cast<std::size_t>(kind)];
  if (spare.empty()) return nullptr;
  std::unique_ptr<Frame> frame = std::move(spare.back());
  spare.pop_back();
  return frame;
}

void EvalMachine::push(std::unique_ptr<Frame> child) {
  frames_.push_back(std::move(child));
}

StepResult EvalMachine::finish(std::vector<Row> rows) {
  // There is one slot for all frames, so a parent must take a child's rows before another frame
  // finishes and overwrites them.
  result_ = std::move(rows);
  finished_ = true;
  return {};
}

bool HeadMapping::store(RuleMemo& memo, RuleId target, const SlotTable& tuples, std::size_t begin,
                        std::size_t end) const {
  // A head of one column copied from the tuples, with nothing to check: the column goes in
  // as a whole.
  if (from_row.size() == 1 && !from_row[0] &&
      std::ranges::all_of(first, [](std::size_t f) { return f == kNone; }))
    return memo.insert_column(target, tuples, from_tuple[0], begin, end);
  // Set by any new tuple and not cleared by a later duplicate. When `tuples` is the target's own
  // set, `end` stays as passed, so tuples added here are not visited in this call.
  bool added = false;
  each(memo, tuples, begin, end, [&](SlotTuple tuple) {
    if (memo.insert(target, tuple)) added = true;
  });
  return added;
}

}  // namespace tavoro::query::detail
