// The hash index the tuple sets share: tuple numbers in open addressing with linear probing, a
// power of two long and at most half full, so that probe chains stay short. A set builds it only
// once it outgrows a short walk over its tuples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavoro::query::detail {

class TupleIndex {
 public:
  static constexpr std::uint32_t kEmpty = UINT32_MAX;
  // Up to this many tuples a set finds by walking them; it builds the index beyond.
  static constexpr std::size_t kUnindexed = 8;

  [[nodiscard]] bool built() const noexcept { return !slots_.empty(); }

  // The slot holding the tuple number that `matches` accepts among those that hash to `hash`, or
  // the empty slot where that tuple would go. REQUIRES: built().
  template <class Matches>
  [[nodiscard]] std::size_t probe(std::uint64_t hash, Matches matches) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
      const std::uint32_t index = slots_[slot];
      if (index == kEmpty || matches(index)) return slot;
    }
  }
  // The tuple number in `slot`, or kEmpty.
  [[nodiscard]] std::uint32_t at(std::size_t slot) const noexcept { return slots_[slot]; }
  void place(std::size_t slot, std::size_t index) noexcept {
    slots_[slot] = static_cast<std::uint32_t>(index);
  }

  // Before tuple number `count` is placed: builds or widens the index so that it stays at most
  // half full with it, placing tuples 0 to count - 1 anew by `hash_of(index)`.
  template <class HashOf>
  void make_room(std::size_t count, HashOf hash_of) {
    if ((count + 1) * 2 <= slots_.size()) return;
    std::size_t size = slots_.empty() ? 4 * kUnindexed : slots_.size() * 2;
    while (size < (count + 1) * 2)
      size *= 2;
    slots_.assign(size, kEmpty);
    const std::size_t mask = size - 1;
    for (std::size_t index = 0; index < count; ++index) {
      std::size_t slot = hash_of(index) & mask;
      while (slots_[slot] != kEmpty)
        slot = (slot + 1) & mask;
      slots_[slot] = static_cast<std::uint32_t>(index);
    }
  }

 private:
  std::vector<std::uint32_t> slots_;
};

}  // namespace tavoro::query::detail
