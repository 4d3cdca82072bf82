#include "tavoro/query/exec/rule_memo.hpp"

#include <stdexcept>
#include <utility>

namespace tavoro::query {

namespace {

// Holds a borrow for one scope; the counters belong to the memo.
class ReadBorrow {
 public:
  explicit ReadBorrow(std::size_t& readers) : readers_(readers) { ++readers_; }
  ~ReadBorrow() { --readers_; }
  ReadBorrow(const ReadBorrow&) = delete;
  ReadBorrow& operator=(const ReadBorrow&) = delete;

 private:
  std::size_t& readers_;
};

}  // namespace

bool RuleMemo::insert(const RuleKey& key, Tuple tuple) {
  // An insert runs no callback, so a write can only collide with a read borrow still held.
  if (readers_ != 0) throw std::logic_error("rule memo written while it is read");
  return entries_[key].insert(std::move(tuple)).second;
}

std::vector<Tuple> RuleMemo::tuples(const RuleKey& key) const {
  std::vector<Tuple> out;
  read(key, [&out](const TupleSet* set) {
    if (set != nullptr) out.assign(set->begin(), set->end());
  });
  return out;
}

void RuleMemo::read(const RuleKey& key, const std::function<void(const TupleSet*)>& visit) const {
  const ReadBorrow borrow(readers_);
  const auto it = entries_.find(key);
  visit(it == entries_.end() ? nullptr : &it->second);
}

}  // namespace tavoro::query
