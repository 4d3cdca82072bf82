// The evaluation stack behind eval_clauses: every sub-evaluation (a clause list, a not or or
// clause, a rule call, one call_rule) is a frame on a heap-allocated stack, advanced one step at
// a time by a loop, instead of a nested C++ call. Recursion depth is then bounded by memory, not
// by the thread's stack.
//
// Protocol: each step of a frame either pushes exactly one child frame and returns, or finishes
// with its rows. When a child finishes, its parent's next step collects the child's rows with
// take_result. A failing step ends the whole evaluation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tavoro/query/exec/exec_context.hpp"
#include "tavoro/query/exec/pattern_scan.hpp"
#include "tavoro/query/exec/row.hpp"
#include "tavoro/query/exec/rule_key.hpp"
#include "tavoro/query/exec/slot_table.hpp"
#include "tavoro/query/plan/clause.hpp"
#include "tavoro/query/query_error.hpp"
#include "value_hash.hpp"

namespace tavoro::query::detail {

using EvalResult = std::expected<std::vector<Row>, QueryEngineError>;
using StepResult = std::expected<void, QueryEngineError>;

// One rule call under evaluation, with what its evaluation has done so far.
struct ActiveCall {
  RuleId id = 0;
  // datoms_visited when the call started, and the part of what was charged since that the
  // calls it made account for.
  std::uint64_t visited_at_start = 0;
  std::uint64_t callee_datoms = 0;
  // False once the evaluation read a pattern whose tuples may still grow.
  bool complete = true;
  // Where the calls it made start in the rule stack's list of calls (see
  // ActiveRules::callees).
  std::size_t callees_begin = 0;
};

// The rule stack, with a count per call pattern beside it so that the cut-off test stays
// cheap when a rule recurses through many thousands of distinct calls.
class ActiveRules {
 public:
  // True when a call of the pattern `id` is being evaluated.
  [[nodiscard]] bool rule_in_progress(RuleId id) const noexcept {
    return id < depth_.size() && depth_[id] != 0;
  }
  [[nodiscard]] bool empty() const noexcept { return stack_.empty(); }
  [[nodiscard]] std::size_t size() const noexcept { return stack_.size(); }
  // The innermost call; null when none.
  [[nodiscard]] ActiveCall* top() noexcept { return stack_.empty() ? nullptr : &stack_.back(); }
  // Pushes `call`, which has made no call yet.
  void push(ActiveCall call);
  // REQUIRES: !empty(). Its calls are dropped with it.
  ActiveCall pop();
  // Every call the innermost call made, in order; empty when there is none. Valid until the
  // next change of the stack.
  [[nodiscard]] std::span<const RuleId> callees() const noexcept {
    if (stack_.empty()) return {};
    const std::size_t begin = stack_.back().callees_begin;
    return {callees_.data() + begin, callees_.size() - begin};
  }
  // Pops down to `size` entries.
  void truncate(std::size_t size);
  // Tells the innermost call (if any) that it called `id`, which charged `datoms` and whose
  // tuples are final when `complete`.
  void note_call(RuleId id, bool complete, std::uint64_t datoms);

 private:
  std::vector<ActiveCall> stack_;
  std::vector<std::uint32_t> depth_;
  // The calls made by the calls on the stack, each one's after those of the calls below it
  // (a call's callees are all made before it is popped).
  std::vector<RuleId> callees_;
};

// What rule bodies have already taken from the patterns they call. A body that ends in a rule
// call turns each tuple of the called pattern into a head tuple of the pattern it derives, and
// the tuples of a pattern only grow, in order. Once the head tuples made from the first n
// tuples of the callee are in the caller's memo they stay there, so a later evaluation of the
// same call, from a row whose head values the caller's key fixes, need only look at the tuples
// after those n.
class FeedLog {
 public:
  // The count for the call `clause` of the body of `caller` reaching `callee`; 0 when never
  // noted.
  [[nodiscard]] std::size_t fed(const Clause::RuleCall* clause, RuleId caller, RuleId callee) const;
  // Notes that the head tuples made from the first `count` tuples of `callee` are (or, by the
  // time the caller's body is stored, will be) in the caller's memo.
  void note(const Clause::RuleCall* clause, RuleId caller, RuleId callee, std::size_t count);

 private:
  using Key = std::tuple<const Clause::RuleCall*, RuleId, RuleId>;
  struct KeyHash {
    std::size_t operator()(const Key& key) const noexcept;
  };
  std::unordered_map<Key, std::size_t, KeyHash> counts_;
};

class EvalMachine;

// The kinds of frame the machine keeps once finished, to hand out again (see take_spare).
enum class SpareKind : std::uint8_t { kNone, kCallRule, kRuleCall };

class Frame {
 public:
  virtual ~Frame() = default;
  // Pushes one child or finishes; see the protocol above.
  [[nodiscard]] virtual StepResult step(EvalMachine& machine) = 0;
  // The kind of a frame that the machine may keep once it finishes and hand out again (see
  // take_spare), rather than free it: one call frame serves many patterns in turn, with the
  // room its vectors took. kNone for a frame that is freed.
  [[nodiscard]] virtual SpareKind spare_kind() const noexcept { return SpareKind::kNone; }
};

class EvalMachine {
 public:
  EvalMachine(ExecContext& context, const RuleStack& stack);

  // Runs `root` and everything it pushes to the end: its rows or the first failure. On failure
  // every frame is dropped and the rule stack is back where it started.
  [[nodiscard]] EvalResult run(std::unique_ptr<Frame> root);

  [[nodiscard]] ExecContext& context() noexcept { return context_; }
  [[nodiscard]] ActiveRules& active_rules() noexcept { return active_; }
  [[nodiscard]] FeedLog& feed_log() noexcept { return feed_log_; }
  // Every data pattern of the run is planned once, whatever number of times it is scanned.
  [[nodiscard]] PlannedScans& scans() noexcept { return scans_; }

  // Fixpoint loops: a loop opens a frame of passes, each pass gets a number of its own, and a
  // call pattern evaluated in the running pass is not evaluated again in it. The running pass
  // is that of the innermost open loop; 0 outside every loop.
  void open_loop() { passes_.push_back(0); }
  void start_pass() { passes_.back() = context_.memo.next_pass(); }
  void close_loop() { passes_.pop_back(); }
  [[nodiscard]] std::uint64_t pass() const noexcept { return passes_.empty() ? 0 : passes_.back(); }

  // The plan of `clauses` for input rows that all bind exactly the variables of `bound`; made
  // once per list and pattern of bound variables (rule bodies are planned for every call).
  [[nodiscard]] const std::vector<const Clause*>& plan(std::span<const Clause> clauses,
                                                       std::span<const Row> rows);

  // The definitions of the rule `name`, null when the context has none. `name` is the name of a
  // key the memo holds: the name found last is known again by where it lies, without a search.
  [[nodiscard]] const std::vector<Rule>* definitions(std::string_view name);

  // The slot of each head variable of `rule` in head order (the required ones first), absent
  // for one the table lacks; looked up once per definition.
  [[nodiscard]] const std::vector<std::optional<VarId>>& head_ids(const Rule& rule);

  // Makes `child` the running frame; the caller's next step comes after the child finishes.
  void push(std::unique_ptr<Frame> child);
  // Ends the running frame with `rows`.
  StepResult finish(std::vector<Row> rows);
  // The rows of the child that finished last.
  [[nodiscard]] std::vector<Row> take_result() noexcept { return std::move(result_); }
  // A finished frame of `kind`, or null when none is kept.
  [[nodiscard]] std::unique_ptr<Frame> take_spare(SpareKind kind) noexcept;
  // An empty row list, with the room of one given to keep_rows when one is kept.
  [[nodiscard]] std::vector<Row> take_rows() noexcept;
  // Drops the rows of `rows` and keeps its room for take_rows (up to a few lists).
  void keep_rows(std::vector<Row> rows);

 private:
  ExecContext& context_;
  ActiveRules active_;
  FeedLog feed_log_;
  PlannedScans scans_;
  std::vector<std::uint64_t> passes_;
  // Keyed by the list (its first clause and length) and the bound variables, one bit per id in
  // 64-bit words.
  using PlanKey = std::tuple<const Clause*, std::size_t, std::vector<std::uint64_t>>;
  struct PlanKeyHash {
    std::size_t operator()(const PlanKey& key) const noexcept;
  };
  using Plans = std::unordered_map<PlanKey, std::vector<const Clause*>, PlanKeyHash>;
  Plans plans_;
  std::vector<std::uint64_t> bound_scratch_;
  using Heads = std::unordered_map<const Rule*, std::vector<std::optional<VarId>>>;
  Heads heads_;
  // The plans and heads found last, in turn: the definitions of a rule ask for theirs call after
  // call, and find them here without hashing. Entries of the maps stay where they are.
  std::array<const Plans::value_type*, 2> last_plans_{};
  std::array<const Heads::value_type*, 2> last_heads_{};
  std::size_t last_plan_next_ = 0;
  std::size_t last_head_next_ = 0;
  // The rule name definitions() found last, and its definitions.
  std::string_view last_rule_name_;
  const std::vector<Rule>* last_definitions_ = nullptr;
  std::vector<std::unique_ptr<Frame>> frames_;
  // Finished frames kept for reuse, by kind (kNone's list stays empty).
  std::array<std::vector<std::unique_ptr<Frame>>, 3> spare_;
  // Row lists given back, empty: a rule's recursive step scans into one for each key it
  // evaluates, and the call frame that read it gives it back when it serves the next.
  static constexpr std::size_t kSpareRowLists = 64;
  std::vector<std::vector<Row>> spare_rows_;
  std::vector<Row> result_;
  bool finished_ = false;
};

// How one row turns the tuples of the pattern it calls into head tuples of the pattern whose
// body it is in. Both hold only the columns their keys leave free: a call position the row
// binds is fixed by the callee's key (its value unifies with the row's), a head position the
// caller's key fixes is left out of the head tuple.
struct HeadMapping {
  // Per callee column: the earlier column bound to the same variable (what unify_or_bind would
  // find bound), or nothing (kNone).
  std::vector<std::size_t> first;
  // Per head column: the slot of the row's value, or else the callee column that binds it.
  std::vector<std::optional<std::uint64_t>> from_row;
  std::vector<std::size_t> from_tuple;

  static constexpr std::size_t kNone = SIZE_MAX;

  // Calls emit(tuple) with the head tuple of each of the tuples [begin, end) of `tuples` that
  // fit the row; the tuple lives until emit returns, and
  // emit may add to `tuples`.
  template <typename Emit>
  void each(const RuleMemo& memo, const SlotTable& tuples, std::size_t begin, std::size_t end,
            Emit&& emit) const;
  // Adds the head tuple of each of the tuples [begin, end) of `tuples` that fit the row to the
  // set of `target`; true when any was new. `tuples` may be that set.
  bool store(RuleMemo& memo, RuleId target, const SlotTable& tuples, std::size_t begin,
             std::size_t end) const;
};

// Where a rule body whose last clause is a rule call may leave its results: instead of rows,
// the head values of each result, so that no row is built for a tuple that is then projected
// away or found to be known already.
struct HeadSink {
  // The pattern whose body is evaluated.
  RuleId id = 0;
  // The slot of each head variable, in head order; all present when the sink is offered.
  std::vector<VarId> head;
  // Results waiting to be stored: the tuples [begin, end) of `callee`, each mapped by
  // `mapping`. Tuples only grow and never move, so the range reads the same when stored.
  struct Pending {
    RuleId callee = 0;
    std::size_t begin = 0;
    std::size_t end = 0;
    HeadMapping mapping;
  };
  // Keeps a result waiting, in the room of one stored before when there is some.
  void hold(RuleId callee, std::size_t begin, std::size_t end, const HeadMapping& mapping) {
    if (held_ == pending_.size()) pending_.emplace_back();
    Pending& waiting = pending_[held_++];
    waiting.callee = callee;
    waiting.begin = begin;
    waiting.end = end;
    // Copy-assigned: each list keeps its room.
    waiting.mapping = mapping;
  }
  // The results waiting, in the order held.
  [[nodiscard]] std::span<const Pending> pending() const noexcept {
    return {pending_.data(), held_};
  }
  // Drops the results waiting; their room is kept.
  void drop_pending() noexcept { held_ = 0; }

 private:
  std::vector<Pending> pending_;
  std::size_t held_ = 0;
};

template <typename Emit>
void HeadMapping::each(const RuleMemo& memo, const SlotTable& tuples, std::size_t begin,
                       std::size_t end, Emit&& emit) const {
  const std::size_t width = first.size();
  const std::size_t heads = from_row.size();
  std::vector<std::uint64_t> head(heads, 0);
  for (std::size_t h = 0; h < heads; ++h) {
    if (from_row[h]) head[h] = *from_row[h];
  }
  for (std::size_t t = begin; t < end; ++t) {
    const SlotTuple tuple = tuples.tuple(t);
    bool fits = true;
    for (std::size_t i = 0; fits && i < width; ++i) {
      if (first[i] == kNone) continue;
      const std::uint64_t a = tuple[first[i]];
      const std::uint64_t b = tuple[i];
      fits = a == b || values_unify(memo.value(a), memo.value(b));
    }
    if (!fits) continue;
    for (std::size_t h = 0; h < heads; ++h) {
      if (!from_row[h]) head[h] = tuple[from_tuple[h]];
    }
    emit(SlotTuple(head));
  }
}

// A conjunction of clauses over `rows`. `negated`: the list is (inside) a not body, so its rule
// calls run their own fixpoint. `ordered`: the rows it finishes with are sorted and free of
// duplicates; otherwise they may come in any order and repeat (bodies of not, or and rules,
// whose callers test for emptiness, sort, or collect into a set).
// `sink`, when given, is handed to the last clause if it is a rule call.
[[nodiscard]] std::unique_ptr<Frame> clauses_frame(std::span<const Clause> clauses,
                                                   std::vector<Row> rows, bool negated,
                                                   bool ordered = false, HeadSink* sink = nullptr);
[[nodiscard]] std::unique_ptr<Frame> not_frame(const Clause::Not& clause, std::vector<Row> rows);
[[nodiscard]] std::unique_ptr<Frame> or_frame(const Clause::Or& clause, std::vector<Row> rows,
                                              bool negated);
// With a `sink`, results go there instead of into the rows finished with, as long as every
// result would bind every head variable; otherwise the sink is left alone.
[[nodiscard]] std::unique_ptr<Frame> rule_call_frame(const Clause::RuleCall& clause,
                                                     std::vector<Row> rows, bool negated,
                                                     HeadSink* sink = nullptr);
// The same, made from a spare frame of `machine` when it keeps one.
[[nodiscard]] std::unique_ptr<Frame> rule_call_frame(EvalMachine& machine,
                                                     const Clause::RuleCall& clause,
                                                     std::vector<Row> rows, bool negated,
                                                     HeadSink* sink = nullptr);
// One evaluation of every definition of the rule of pattern `id`, its tuples added to the memo;
// finishes with no rows. Reaching a pattern under evaluation, or one evaluated in the running
// pass, evaluates nothing; a pattern whose tuples are final is replayed (see replay_rule). Made
// from a spare frame of `machine` when it keeps one.
[[nodiscard]] std::unique_ptr<Frame> call_rule_frame(EvalMachine& machine, RuleId id);

// Charges what evaluating the complete pattern `id` again would charge, without evaluating it:
// its own datoms, then those of each pattern it called that the running pass has not reached
// yet, in call order; each is marked as reached. Answers the datoms charged; fails with
// FuelExhausted where the evaluation would.
[[nodiscard]] std::expected<std::uint64_t, QueryEngineError> replay_rule(ExecContext& context,
                                                                         RuleId id,
                                                                         std::uint64_t pass);

// A one-row list.
[[nodiscard]] inline std::vector<Row> single_row(Row row) {
  std::vector<Row> rows;
  rows.push_back(std::move(row));
  return rows;
}

}  // namespace tavoro::query::detail
