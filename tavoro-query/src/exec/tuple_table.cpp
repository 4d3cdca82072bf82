/*
 * Stores distinct tuples of one width and finds them by value. Values lie in blocks that double in
 * size up to a limit, and a tuple's index is its order of arrival. While there are few tuples a
 * lookup walks the stored hashes; later it goes through a hash index. Callers pass the hash in, so
 * equal tuples must come with equal hashes, as tuple_hash gives.
 */
#include "tavoro/query/exec/tuple_table.hpp"

#include <algorithm>
#include <bit>
#include <utility>

#include "tavoro/query/exec/slot_table.hpp"
#include "value_hash.hpp"

namespace tavoro::query {

// Starting from the width sets tuples of different lengths apart, and chaining the values makes
// their order count. The pointers in the view must not be null.
std::uint64_t tuple_hash(TupleView tuple) noexcept {
  std::size_t h = tuple.size();
  for (const auto* value : tuple)
    h = detail::hash_combine(h, detail::datom_value_hash(*value));
  return h;
}

namespace {

// Where tuple `index` lives: (block, position in it), for blocks of first << b tuples up to
// `last` tuples each.
std::pair<std::size_t, std::size_t> locate(std::size_t index, std::size_t first,
                                           std::size_t last) noexcept {
  // With first 4 and last 16, growing is 2 and before_last is 12: blocks 0 and 1 hold 4 and 8
  // tuples, later ones 16. Index 5 gives 5 / 4 + 1 = 2, so block 1, position 1; index 28 gives
  // block 3, position 0.
  const std::size_t growing = static_cast<std::size_t>(std::bit_width(last / first)) - 1;
  const std::size_t before_last = first * ((std::size_t{1} << growing) - 1);
  if (index < before_last) {
    const std::size_t block = static_cast<std::size_t>(std::bit_width(index / first + 1)) - 1;
    return {block, index - first * ((std::size_t{1} << block) - 1)};
  }
  return {growing + (index - before_last) / last, (index - before_last) % last};
}

}  // namespace

std::span<const core::DatomValue> TupleTable::tuple(std::size_t i) const noexcept {
  const auto [block, at] = locate(i, kFirstBlock, kLastBlock);
  return {blocks_[block].data() + at * width_, width_};
}

bool TupleTable::equals(std::size_t index, TupleView tuple) const noexcept {
  const core::DatomValue* stored = this->tuple(index).data();
  for (std::size_t i = 0; i < width_; ++i) {
    if (!core::datom_value_eq(stored[i], *tuple[i])) return false;
  }
  return true;
}

std::size_t TupleTable::probe(TupleView tuple, std::uint64_t hash) const {
  return index_.probe(hash, [&](std::uint32_t index) { return equals(index, tuple); });
}

// Does not check the width: equals reads width_ values from `tuple`, so callers must have made
// sure that it has as many.
std::size_t TupleTable::find(TupleView tuple, std::uint64_t hash) const noexcept {
  if (!index_.built()) {
    for (std::size_t index = 0; index < count_; ++index) {
      if (hashes_[index] == hash && equals(index, tuple)) return index;
    }
    return kMissing;
  }
  const std::uint32_t index = index_.at(probe(tuple, hash));
  return index == detail::TupleIndex::kEmpty ? kMissing : index;
}

bool TupleTable::contains(TupleView tuple, std::uint64_t hash) const noexcept {
  return count_ != 0 && tuple.size() == width_ && find(tuple, hash) != kMissing;
}

std::pair<std::size_t, bool> TupleTable::add(TupleView tuple, std::uint64_t hash) {
  detail::admit_tuple(width_, count_, tuple.size());
  if (count_ < detail::TupleIndex::kUnindexed) {
    if (const std::size_t found = find(tuple, hash); found != kMissing) return {found, false};
  } else {
    // One probe finds the tuple or the slot it goes to; the room for it is made first, which at
    // worst widens the index one tuple early.
    index_.make_room(count_, [this](std::size_t index) { return hashes_[index]; });
    const std::size_t at = probe(tuple, hash);
    if (const std::uint32_t found = index_.at(at); found != detail::TupleIndex::kEmpty)
      return {found, false};
    index_.place(at, count_, hash);
  }
  // Kept in step with the tuples, so that hashes_[i] belongs to tuple i; the linear search and the
  // index's growth both read it.
  hashes_.push_back(hash);
  const auto [block, at] = locate(count_, kFirstBlock, kLastBlock);
  if (block == blocks_.size()) {
    blocks_.emplace_back();
    // Reserving the whole block now keeps later pushes from moving its values. The test on 16
    // keeps the shift small.
    const std::size_t tuples = block < 16 ? std::min(kFirstBlock << block, kLastBlock) : kLastBlock;
    blocks_.back().reserve(tuples * width_);
  }
  for (const auto* value : tuple)
    blocks_[block].push_back(*value);
  return {count_++, true};
}

}  // namespace tavoro::query
