#include "tavoro/query/exec/slot_table.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "value_hash.hpp"

namespace tavoro::query {

std::uint64_t SlotTable::hash(SlotTuple tuple) noexcept {
  std::uint64_t h = tuple.size();
  for (const std::uint64_t slot : tuple)
    h = detail::hash_combine(h, slot);
  return h;
}

namespace detail {

void admit_tuple(std::size_t& width, std::size_t count, std::size_t tuple_width) {
  if (count == 0) {
    width = tuple_width;
  } else if (tuple_width != width) {
    throw std::logic_error("tuples of different widths in one set");
  }
  if (count >= std::numeric_limits<std::uint32_t>::max() - 1)
    throw std::length_error("too many tuples in one set");
}

}  // namespace detail

bool SlotTable::equals(std::size_t index, SlotTuple tuple) const noexcept {
  return std::equal(tuple.begin(), tuple.end(),
                    slots_.begin() + static_cast<std::ptrdiff_t>(index * width_));
}

std::size_t SlotTable::probe(SlotTuple tuple, std::uint64_t hash) const noexcept {
  const std::size_t mask = index_.size() - 1;
  for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
    const std::uint32_t index = index_[at];
    if (index == kEmpty || equals(index, tuple)) return at;
  }
}

bool SlotTable::insert(SlotTuple tuple, std::uint64_t hash) {
  detail::admit_tuple(width_, count_, tuple.size());
  if (index_.empty()) {
    for (std::size_t index = 0; index < count_; ++index) {
      if (equals(index, tuple)) return false;
    }
    if (count_ >= kUnindexed) grow();
  }
  if (!index_.empty()) {
    // Keep the index at most half full so that probe chains stay short.
    if ((count_ + 1) * 2 > index_.size()) grow();
    const std::size_t at = probe(tuple, hash);
    if (index_[at] != kEmpty) return false;
    index_[at] = static_cast<std::uint32_t>(count_);
  }
  slots_.insert(slots_.end(), tuple.begin(), tuple.end());
  ++count_;
  return true;
}

void SlotTable::grow() {
  index_.assign(index_.empty() ? 4 * kUnindexed : index_.size() * 2, kEmpty);
  const std::size_t mask = index_.size() - 1;
  for (std::size_t index = 0; index < count_; ++index) {
    std::size_t at = hash(tuple(index)) & mask;
    while (index_[at] != kEmpty)
      at = (at + 1) & mask;
    index_[at] = static_cast<std::uint32_t>(index);
  }
}

}  // namespace tavoro::query
