#include "tavoro/query/exec/rule_memo.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>

#include "neighbour_hash.hpp"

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

// The emptied arrays of the last memo a thread dropped. The arrays of the memo of a large
// recursion take tens of megabytes; at most kKeptBytes are kept a thread.
struct MemoRoom {
#ifdef __SANITIZE_ADDRESS__
  // Under AddressSanitizer every array goes back at once, so that a use after the memo's end
  // is still caught.
  static constexpr std::size_t kKeptBytes = 0;
#else
  static constexpr std::size_t kKeptBytes = std::size_t{128} << 20;
#endif
  std::vector<RuleMemo::KeyEntry> keys;
  std::vector<std::optional<core::DatomValue>> args;
  detail::TupleIndex index;
  std::vector<std::unique_ptr<RuleMemo::TupleSet>> sets;
  std::vector<RuleId> callees;
  std::vector<RuleProgress> progress;

  // Moves the kept arrays into `memo`, whose arrays are empty.
  void lend(RuleMemo& memo) noexcept {
    memo.keys_ = std::move(keys);
    memo.args_ = std::move(args);
    std::swap(memo.index_, index);
    memo.sets_ = std::move(sets);
    memo.callees_ = std::move(callees);
    memo.progress_ = std::move(progress);
  }

  // Takes back, emptied, the arrays of `memo`, the largest first while they fit in the bound.
  void take_back(RuleMemo& memo) noexcept {
    std::size_t left = kKeptBytes;
    const auto keep = [&left](auto& kept, auto& given, std::size_t bytes) {
      if (bytes > left || bytes == 0) return;
      left -= bytes;
      given.clear();
      kept = std::move(given);
    };
    const auto bytes = [](const auto& array) {
      return array.capacity() * sizeof(typename std::decay_t<decltype(array)>::value_type);
    };
    keep(args, memo.args_, bytes(memo.args_));
    keep(keys, memo.keys_, bytes(memo.keys_));
    if (const std::size_t index_bytes = memo.index_.room_bytes();
        index_bytes != 0 && index_bytes <= left) {
      left -= index_bytes;
      memo.index_.clear();
      std::swap(index, memo.index_);
    }
    keep(progress, memo.progress_, bytes(memo.progress_));
    keep(sets, memo.sets_, bytes(memo.sets_));
    keep(callees, memo.callees_, bytes(memo.callees_));
  }
};

namespace {

thread_local MemoRoom t_memo_room;
// Set once the thread's room is gone: a memo dropped after it keeps nothing.
thread_local bool t_memo_room_closed = false;

struct MemoRoomCloser {
  MemoRoomCloser() = default;
  MemoRoomCloser(const MemoRoomCloser&) = delete;
  MemoRoomCloser& operator=(const MemoRoomCloser&) = delete;
  ~MemoRoomCloser() { t_memo_room_closed = true; }
};
// Constructed after the room, so destroyed before it.
thread_local MemoRoomCloser t_memo_room_closer;

}  // namespace

RuleMemo::RuleMemo() {
  if (!t_memo_room_closed) t_memo_room.lend(*this);
}

RuleMemo::~RuleMemo() {
  if (!t_memo_room_closed) t_memo_room.take_back(*this);
}

std::size_t RuleMemo::slot_of(RuleKeyView key, std::uint64_t hash) const {
  return index_.probe(hash,
                      [&](RuleId id) { return keys_[id].hash == hash && this->key(id) == key; });
}

RuleId RuleMemo::intern(RuleKeyView key) {
  index_.make_room(keys_.size(), [this](std::size_t id) { return keys_[id].hash; });
  // The name first, so that its hash is the one kept for it.
  const std::size_t name = name_index(key.name);
  const std::uint64_t hash = rule_key_hash(name_hashes_[name], key.args);
  const std::size_t slot = slot_of(key, hash);
  if (index_.at(slot) != kNoId) return index_.at(slot);
  if (keys_.size() >= kNoId || key.args.size() > std::numeric_limits<std::uint32_t>::max())
    throw std::length_error("too many rule call patterns");
  const auto id = static_cast<RuleId>(keys_.size());
  index_.place(slot, id, hash);
  keys_.push_back({.hash = hash,
                   .begin = args_.size(),
                   .arity = static_cast<std::uint32_t>(key.args.size()),
                   .name = static_cast<std::uint32_t>(name)});
  args_.insert(args_.end(), key.args.begin(), key.args.end());
  sets_.emplace_back();
  progress_.emplace_back();
  return id;
}

std::size_t RuleMemo::name_index(std::string_view name) {
  // A query's rules have few names: the last key's is the likely one.
  if (!keys_.empty() && names_[keys_.back().name] == name) return keys_.back().name;
  const auto found = static_cast<std::size_t>(std::ranges::find(names_, name) - names_.begin());
  if (found == names_.size()) {
    names_.emplace_back(name);
    name_hashes_.push_back(std::hash<std::string_view>{}(name));
  }
  return found;
}

std::uint64_t RuleMemo::slot(const core::DatomValue& value) {
  const core::DatomValue* view[] = {&value};
  // The memo's own hash, not tuple_hash: values_ is found by no other.
  return values_.add(TupleView(view), detail::neighbour_hash(value)).first;
}

bool RuleMemo::insert(const RuleKey& key, const Tuple& tuple) {
  std::vector<std::uint64_t> slots;
  slots.reserve(tuple.size());
  for (const auto& value : tuple)
    slots.push_back(slot(value));
  return insert(intern(key), SlotTuple(slots));
}

template <typename Grow>
bool RuleMemo::write(RuleId id, Grow&& grow) {
  // An insert runs no callback, so a write can only collide with a read borrow still held.
  if (readers_ != 0) throw std::logic_error("rule memo written while it is read");
  std::unique_ptr<TupleSet>& entry = sets_[id];
  if (!entry) entry = std::make_unique<TupleSet>();
  TupleSet& set = *entry;
  const bool first = set.empty();
  const bool added = grow(set);
  if (first && added) ++derived_;
  return added;
}

bool RuleMemo::insert(RuleId id, SlotTuple tuple) {
  return write(id, [tuple](TupleSet& set) { return set.insert(tuple); });
}

bool RuleMemo::insert_column(RuleId id, const TupleSet& from, std::size_t column, std::size_t begin,
                             std::size_t end) {
  return write(id, [&](TupleSet& set) { return set.insert_column(from, column, begin, end) != 0; });
}

void RuleMemo::set_callees(RuleId id, std::span<const RuleId> callees) {
  RuleProgress& progress = progress_[id];
  progress.callees_begin = callees_.size();
  progress.callees_count = callees.size();
  callees_.insert(callees_.end(), callees.begin(), callees.end());
}

const RuleMemo::TupleSet* RuleMemo::find(RuleId id) const noexcept {
  return id < sets_.size() && sets_[id] && !sets_[id]->empty() ? sets_[id].get() : nullptr;
}

std::vector<Tuple> RuleMemo::tuples(const RuleKey& key) const {
  std::vector<Tuple> out;
  read(key, [this, &out](const TupleSet* set) {
    if (set == nullptr) return;
    for (std::size_t i = 0; i < set->size(); ++i) {
      Tuple& tuple = out.emplace_back();
      for (const std::uint64_t slot : set->tuple(i))
        tuple.push_back(value(slot));
    }
  });
  std::sort(out.begin(), out.end());
  return out;
}

void RuleMemo::read(const RuleKey& key, const std::function<void(const TupleSet*)>& visit) const {
  const ReadBorrow borrow(readers_);
  const RuleId id = index_.built() ? index_.at(slot_of(key, RuleKeyHash{}(key))) : kNoId;
  visit(id == kNoId ? nullptr : find(id));
}

}  // namespace tavoro::query
