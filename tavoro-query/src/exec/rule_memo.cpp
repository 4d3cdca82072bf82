#include "tavoro/query/exec/rule_memo.hpp"

#include <algorithm>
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

RuleId RuleMemo::intern(const RuleKey& key) {
  const auto [it, added] = ids_.try_emplace(key, static_cast<RuleId>(keys_.size()));
  if (added) {
    keys_.push_back(&it->first);
    sets_.emplace_back();
    progress_.emplace_back();
  }
  return it->second;
}

bool RuleMemo::insert(const RuleKey& key, const Tuple& tuple) {
  std::vector<const core::DatomValue*> view;
  view.reserve(tuple.size());
  for (const auto& value : tuple)
    view.push_back(&value);
  return insert(intern(key), TupleView(view));
}

bool RuleMemo::insert(RuleId id, TupleView tuple, std::uint64_t hash) {
  // An insert runs no callback, so a write can only collide with a read borrow still held.
  if (readers_ != 0) throw std::logic_error("rule memo written while it is read");
  TupleSet& set = sets_[id];
  const bool first = set.empty();
  const bool added = set.insert(tuple, hash);
  if (first && added) ++derived_;
  return added;
}

const RuleMemo::TupleSet* RuleMemo::find(RuleId id) const noexcept {
  return id < sets_.size() && !sets_[id].empty() ? &sets_[id] : nullptr;
}

std::vector<Tuple> RuleMemo::tuples(const RuleKey& key) const {
  std::vector<Tuple> out;
  read(key, [&out](const TupleSet* set) {
    if (set == nullptr) return;
    for (std::size_t i = 0; i < set->size(); ++i) {
      const auto tuple = set->tuple(i);
      out.emplace_back(tuple.begin(), tuple.end());
    }
  });
  std::sort(out.begin(), out.end());
  return out;
}

void RuleMemo::read(const RuleKey& key, const std::function<void(const TupleSet*)>& visit) const {
  const ReadBorrow borrow(readers_);
  const auto it = ids_.find(key);
  visit(it == ids_.end() ? nullptr : find(it->second));
}

}  // namespace tavoro::query
