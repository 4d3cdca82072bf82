// The memo of one query run: for each rule call pattern, the tuples derived for it so far. It
// only grows: entries and tuples are never removed.
//
// A single-writer guard watches it: any number of readers or one writer at a time. The run is
// single-threaded, so the guard only catches re-entrant use (writing from inside a read), which
// the evaluator never does; a violation is a broken invariant and throws std::logic_error.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "tavoro/query/exec/call_result.hpp"
#include "tavoro/query/exec/rule_key.hpp"

namespace tavoro::query {

class RuleMemo {
 public:
  using TupleSet = std::set<Tuple>;

  // Adds `tuple` to the set of `key` (creating the entry); true when the set did not hold it.
  bool insert(const RuleKey& key, Tuple tuple);
  // A copy of the tuples of `key` in set order (empty when it has no entry).
  [[nodiscard]] std::vector<Tuple> tuples(const RuleKey& key) const;
  // Runs `visit` on the set of `key` (null when it has no entry) while holding a read borrow.
  void read(const RuleKey& key, const std::function<void(const TupleSet*)>& visit) const;
  // The number of keys that have derived at least one tuple.
  [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }

 private:
  std::map<RuleKey, TupleSet> entries_;
  // Read borrows held at this moment.
  mutable std::size_t readers_ = 0;
};

}  // namespace tavoro::query
