// A set of tuples of one width whose values are 64-bit slots (ids the rule memo hands out for
// typed values), kept flat in the order they were first added, with an open-addressing hash
// index over them (a bitmap for one-slot tuples of dense slots). Equal slots mean equal values,
// so tuples compare and hash as plain integers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tavoro/query/exec/tuple_index.hpp"

namespace tavoro::query {

using SlotTuple = std::span<const std::uint64_t>;

namespace detail {
// Before a tuple of `tuple_width` values joins a set of `count` tuples: takes the width of the
// first tuple, and throws std::logic_error for a later tuple of another width and
// std::length_error when the set cannot index another tuple.
void admit_tuple(std::size_t& width, std::size_t count, std::size_t tuple_width);
}  // namespace detail

class SlotTable {
 public:
  // Equal tuples hash alike.
  [[nodiscard]] static std::uint64_t hash(SlotTuple tuple) noexcept;

  // The number of tuples held.
  [[nodiscard]] std::size_t size() const noexcept { return count_; }
  [[nodiscard]] bool empty() const noexcept { return count_ == 0; }
  // The width of every tuple; 0 before the first one.
  [[nodiscard]] std::size_t width() const noexcept { return width_; }
  // The tuple added `i`-th. REQUIRES: i < size(). Valid until the next insert.
  [[nodiscard]] SlotTuple tuple(std::size_t i) const noexcept {
    return {slots_.data() + i * width_, width_};
  }

  // Adds a copy of `tuple` when the set lacks it; true when added. REQUIRES: the width of every
  // earlier tuple (a different width is a broken invariant and throws std::logic_error). The
  // tuple is hashed only when the set is indexed by hash.
  bool insert(SlotTuple tuple);
  // Adds the one-slot tuple of column `column` of each of the tuples [begin, end) of `from`
  // (which may be this table), as insert would one by one; answers how many were new.
  // REQUIRES: column < from.width(), end <= from.size().
  std::size_t insert_column(const SlotTable& from, std::size_t column, std::size_t begin,
                            std::size_t end);

 private:
  [[nodiscard]] bool equals(std::size_t index, SlotTuple tuple) const noexcept;
  // The bitmap word of `slot`, the bitmap grown to cover it; null when covering it would take
  // the bitmap past its size limit, which counts `coming` more tuples known to follow.
  [[nodiscard]] std::uint64_t* dense_word(std::uint64_t slot, std::size_t coming = 0) {
    // A word below base_ wraps around to far beyond the bitmap.
    const std::uint64_t at = slot / 64 - base_;
    return at < bits_.size() ? &bits_[at] : widen(slot, coming);
  }
  // dense_word for a slot the bitmap does not cover yet.
  [[nodiscard]] std::uint64_t* widen(std::uint64_t slot, std::size_t coming);

  // One-slot tuples whose slots are dense are found in a bitmap over a run of slots instead:
  // bit s - 64 * base_ is set when the table holds slot s. Slots are handed out as values are
  // first met, so those of one table tend to lie together however far from 0. The bitmap is
  // kept while it spans at most kDenseWords words plus two a tuple (about what the index would
  // take), after which the index takes over. Tuples added as a column count as soon as the
  // column starts: one that reaches the far end of its range first would otherwise outgrow
  // the few tuples the table held before it.
  static constexpr std::size_t kDenseWords = 64;
  // Below this count a tuple of the set's width needs no admission check.
  static constexpr std::size_t kMaxCheckedCount = UINT32_MAX - 1;
  bool dense_ = true;
  std::vector<std::uint64_t> bits_;
  // The word of slot 64 * base_ is bits_[0].
  std::uint64_t base_ = 0;

  std::size_t width_ = 0;
  std::size_t count_ = 0;
  std::vector<std::uint64_t> slots_;
  // Empty while the table is small or the bitmap finds its tuples.
  detail::TupleIndex index_;
};

}  // namespace tavoro::query
