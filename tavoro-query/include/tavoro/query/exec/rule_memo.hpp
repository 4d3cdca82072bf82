// The memo of one query run: for each rule call pattern, the tuples derived for it so far. It
// only grows: entries and tuples are never removed.
//
// A pattern's tuples hold only the values of the arguments its key leaves free: the others are
// the key's own. Values are kept once each and tuples hold 64-bit slots naming them, so that
// tuples hash and compare as integers; equal values (datom_value_eq) share a slot.
//
// Each call pattern seen gets a small integer id on first sight, so that the evaluator's hot
// paths hash and compare integers rather than names and argument lists. Beside the tuples the
// memo keeps what the evaluator learnt about each pattern: the fixpoint pass that last
// evaluated it, and, once its tuples are known to be final, what its evaluation cost.
//
// A single-writer guard watches it: any number of readers or one writer at a time. The run is
// single-threaded, so the guard only catches re-entrant use (writing from inside a read), which
// the evaluator never does; a violation is a broken invariant and throws std::logic_error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tavoro/query/exec/call_result.hpp"
#include "tavoro/query/exec/rule_key.hpp"
#include "tavoro/query/exec/slot_table.hpp"
#include "tavoro/query/exec/tuple_index.hpp"
#include "tavoro/query/exec/tuple_table.hpp"

namespace tavoro::query {

// A call pattern's id within one memo.
using RuleId = std::uint32_t;

// What one evaluation of a call pattern did, kept once the pattern's tuples are final.
struct RuleProgress {
  // The fixpoint pass that last evaluated (or replayed) the pattern; 0 for none.
  std::uint64_t pass = 0;
  // Set when an evaluation read no pattern whose tuples could still grow: evaluating it again
  // would derive nothing new, scan the same datoms and make the same calls.
  bool complete = false;
  // Of a complete pattern: the datoms its own bodies scanned (not those of the calls it made),
  // and where the memo keeps the patterns it called (see RuleMemo::callees).
  std::uint64_t own_datoms = 0;
  std::size_t callees_begin = 0;
  std::size_t callees_count = 0;
};

class RuleMemo {
 public:
  using TupleSet = SlotTable;

  // A memo takes the room the last memo of its thread left (see ~RuleMemo).
  RuleMemo();
  // Gives the room of the largest arrays back to the thread, emptied, for its next memo: a
  // query over a large database would otherwise have the system find and clear that memory
  // again for every run. Up to a bound, and none under AddressSanitizer.
  ~RuleMemo();
  RuleMemo(const RuleMemo&) = delete;
  RuleMemo& operator=(const RuleMemo&) = delete;
  RuleMemo(RuleMemo&&) noexcept = default;
  RuleMemo& operator=(RuleMemo&&) noexcept = default;

  // The id of `key`, assigned on first sight (the memo then keeps a copy). Ids are dense, from 0.
  RuleId intern(RuleKeyView key);
  // REQUIRES: `id` came from intern. Valid until the next intern.
  [[nodiscard]] RuleKeyView key(RuleId id) const noexcept {
    const KeyEntry& entry = keys_[id];
    return {names_[entry.name], {args_.data() + entry.begin, entry.arity}};
  }
  // The number of ids handed out.
  [[nodiscard]] std::size_t key_count() const noexcept { return keys_.size(); }

  // The slot of `value`, assigned on first sight.
  std::uint64_t slot(const core::DatomValue& value);
  // The value of `slot`. REQUIRES: `slot` came from slot(). Valid as long as the memo.
  [[nodiscard]] const core::DatomValue& value(std::uint64_t slot) const noexcept {
    return values_.tuple(slot)[0];
  }

  // Adds `tuple` (the values of the key's free arguments) to the set of `key` (creating the
  // entry); true when the set did not hold it.
  bool insert(const RuleKey& key, const Tuple& tuple);
  bool insert(RuleId id, SlotTuple tuple);
  // Adds to the set of `id` the one-slot tuples of column `column` of the tuples [begin, end)
  // of `from` (a set of this memo, maybe that of `id`); true when any was new.
  bool insert_column(RuleId id, const TupleSet& from, std::size_t column, std::size_t begin,
                     std::size_t end);
  // The tuples of `id` (null when it has derived none); valid until the next insert.
  [[nodiscard]] const TupleSet* find(RuleId id) const noexcept;
  // A copy of the tuples of `key` in tuple order (empty when it has no entry).
  [[nodiscard]] std::vector<Tuple> tuples(const RuleKey& key) const;
  // Runs `visit` on the set of `key` (null when it has no entry) while holding a read borrow.
  void read(const RuleKey& key, const std::function<void(const TupleSet*)>& visit) const;
  // The number of keys that have derived at least one tuple.
  [[nodiscard]] std::size_t size() const noexcept { return derived_; }

  // REQUIRES: `id` came from intern. Valid until the next intern.
  [[nodiscard]] RuleProgress& progress(RuleId id) { return progress_[id]; }
  // The patterns the evaluation of `id` called, in call order, repeats included: empty until
  // set_callees. Valid until the next set_callees.
  [[nodiscard]] std::span<const RuleId> callees(RuleId id) const noexcept {
    const RuleProgress& progress = progress_[id];
    return {callees_.data() + progress.callees_begin, progress.callees_count};
  }
  // Keeps `callees` as those of `id` (all of them in one array, so that a pattern's list costs
  // no allocation of its own).
  void set_callees(RuleId id, std::span<const RuleId> callees);
  // A fresh pass number, never 0 and never handed out before.
  [[nodiscard]] std::uint64_t next_pass() noexcept { return ++passes_; }

 private:
  static constexpr RuleId kNoId = detail::TupleIndex::kEmpty;
  // The slot of index_ holding the id of `key` (hash `hash`), or the empty slot where it would
  // go. REQUIRES: the index is built.
  [[nodiscard]] std::size_t slot_of(RuleKeyView key, std::uint64_t hash) const;
  // The set of `id`, created when missing, for a write; counts it in derived_ if `grow` makes
  // it non-empty.
  template <typename Grow>
  bool write(RuleId id, Grow&& grow);

  // A key as the memo keeps it: its name by index in names_, its arguments the `arity` entries
  // of args_ from `begin`. All keys' arguments share args_, so that a key costs no allocation of
  // its own and the memo frees its keys in a few blocks.
  struct KeyEntry {
    std::uint64_t hash;
    std::size_t begin;
    std::uint32_t arity;
    std::uint32_t name;
  };
  // Each key by its id, and a hash index over the ids.
  std::vector<KeyEntry> keys_;
  std::vector<std::optional<core::DatomValue>> args_;
  // The distinct rule names (a deque: views of them stay valid while names are added).
  std::deque<std::string> names_;
  // The hash of each name (std::hash<std::string_view>), by its index.
  std::vector<std::uint64_t> name_hashes_;
  // The room ~RuleMemo keeps for the thread's next memo (see rule_memo.cpp).
  friend struct MemoRoom;
  // The index of `name` in names_, added when missing.
  std::size_t name_index(std::string_view name);
  detail::TupleIndex index_;
  // Null for a pattern that has derived nothing (most of them, in a deep recursion).
  std::vector<std::unique_ptr<TupleSet>> sets_;
  // Every value a tuple holds, as one-value tuples: a value's slot is its index.
  TupleTable values_;
  std::vector<RuleProgress> progress_;
  std::vector<RuleId> callees_;
  std::size_t derived_ = 0;
  std::uint64_t passes_ = 0;
  // Read borrows held at this moment.
  mutable std::size_t readers_ = 0;
};

}  // namespace tavoro::query
