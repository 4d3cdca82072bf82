#include "tavoro/query/exec/rule_memo.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "value_hash.hpp"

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

std::size_t TupleHash::operator()(const Tuple& tuple) const noexcept {
  std::size_t h = tuple.size();
  for (const auto& value : tuple)
    h = detail::hash_combine(h, detail::datom_value_hash(value));
  return h;
}

std::size_t TupleHash::operator()(TupleView tuple) const noexcept {
  std::size_t h = tuple.size();
  for (const auto* value : tuple)
    h = detail::hash_combine(h, detail::datom_value_hash(*value));
  return h;
}

bool TupleEqual::operator()(TupleView a, const Tuple& b) const noexcept {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](const core::DatomValue* x, const core::DatomValue& y) { return *x == y; });
}

RuleId RuleMemo::intern(const RuleKey& key) {
  const auto [it, added] = ids_.try_emplace(key, static_cast<RuleId>(keys_.size()));
  if (added) {
    keys_.push_back(key);
    sets_.emplace_back();
    progress_.emplace_back();
  }
  return it->second;
}

bool RuleMemo::insert(RuleId id, Tuple tuple) {
  // An insert runs no callback, so a write can only collide with a read borrow still held.
  if (readers_ != 0) throw std::logic_error("rule memo written while it is read");
  TupleSet& set = sets_[id];
  const bool first = set.empty();
  const bool added = set.insert(std::move(tuple)).second;
  if (first && added) ++derived_;
  return added;
}

bool RuleMemo::insert(RuleId id, TupleView tuple) {
  if (readers_ != 0) throw std::logic_error("rule memo written while it is read");
  if (sets_[id].contains(tuple)) return false;
  Tuple copy;
  copy.reserve(tuple.size());
  for (const auto* value : tuple)
    copy.push_back(*value);
  return insert(id, std::move(copy));
}

const RuleMemo::TupleSet* RuleMemo::find(RuleId id) const noexcept {
  return id < sets_.size() && !sets_[id].empty() ? &sets_[id] : nullptr;
}

std::vector<Tuple> RuleMemo::tuples(const RuleKey& key) const {
  std::vector<Tuple> out;
  read(key, [&out](const TupleSet* set) {
    if (set != nullptr) out.assign(set->begin(), set->end());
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
