// A set of tuples of one width kept in flat blocks, in the order they were first added, with an
// open-addressing hash index over them. Rule memos hold millions of short tuples; flat blocks
// instead of a heap vector and a hash node per tuple keep adding and probing free of
// allocation. Blocks grow geometrically and never move, so a value stays where it is while
// later tuples are added.
//
// Equality is datom_value_eq position by position (Long 5 and Ref 5 differ), as for Tuple.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "tavoro/core/datom_value.hpp"
#include "tavoro/query/exec/tuple_index.hpp"

namespace tavoro::query {

// A tuple given as pointers to its values, looked up without building the tuple.
using TupleView = std::span<const core::DatomValue* const>;

// Hashes agree with datom_value_eq position by position.
[[nodiscard]] std::uint64_t tuple_hash(TupleView tuple) noexcept;

class TupleTable {
 public:
  // The number of tuples held.
  [[nodiscard]] std::size_t size() const noexcept { return count_; }
  [[nodiscard]] bool empty() const noexcept { return count_ == 0; }
  // The width of every tuple; 0 before the first one.
  [[nodiscard]] std::size_t width() const noexcept { return width_; }
  // The tuple added `i`-th. REQUIRES: i < size(). Valid as long as the table.
  [[nodiscard]] std::span<const core::DatomValue> tuple(std::size_t i) const noexcept;

  [[nodiscard]] bool contains(TupleView tuple) const noexcept {
    return contains(tuple, tuple_hash(tuple));
  }
  // REQUIRES: hash == tuple_hash(tuple) (callers that know part of it save work).
  [[nodiscard]] bool contains(TupleView tuple, std::uint64_t hash) const noexcept;
  // Adds a copy of the values `tuple` points at when the set lacks it; true when added.
  // REQUIRES: the width of every earlier tuple (a different width is a broken invariant and
  // throws std::logic_error).
  bool insert(TupleView tuple) { return insert(tuple, tuple_hash(tuple)); }
  // REQUIRES: as above, and hash == tuple_hash(tuple).
  bool insert(TupleView tuple, std::uint64_t hash) { return add(tuple, hash).second; }
  // As insert, answering also the index of the tuple equal to `tuple`, new or not.
  std::pair<std::size_t, bool> add(TupleView tuple, std::uint64_t hash);

 private:
  static constexpr std::size_t kMissing = SIZE_MAX;
  // The index of the tuple equal to `tuple` (hash `hash`), or kMissing.
  [[nodiscard]] std::size_t find(TupleView tuple, std::uint64_t hash) const noexcept;
  // The index slot holding `tuple` (hash `hash`), or the empty slot where it would go.
  // REQUIRES: the index is built.
  [[nodiscard]] std::size_t probe(TupleView tuple, std::uint64_t hash) const;
  [[nodiscard]] bool equals(std::size_t index, TupleView tuple) const noexcept;

  std::size_t width_ = 0;
  std::size_t count_ = 0;
  // Block b holds kFirstBlock << b tuples, up to kLastBlock tuples a block.
  static constexpr std::size_t kFirstBlock = 8;
  static constexpr std::size_t kLastBlock = 4096;
  std::vector<std::vector<core::DatomValue>> blocks_;
  // Each tuple's hash, so that growing never rehashes values and probes skip most compares.
  std::vector<std::uint64_t> hashes_;
  // Empty while the table is small: up to TupleIndex::kUnindexed tuples are found by walking
  // their hashes.
  detail::TupleIndex index_;
};

}  // namespace tavoro::query
