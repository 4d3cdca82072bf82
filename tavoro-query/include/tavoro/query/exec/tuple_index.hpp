// The hash index the tuple sets share: tuple numbers in open addressing with linear probing, a
// power of two long and at most half full, so that probe chains stay short. A set builds it only
// once it outgrows a short walk over its tuples. Each slot keeps the high half of its tuple's
// hash beside the number, so that a probe passes over other tuples without reading them.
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
  // Drops the index, keeping its room for the next build.
  void clear() noexcept { slots_.clear(); }
  // The bytes the index's room takes.
  [[nodiscard]] std::size_t room_bytes() const noexcept { return slots_.capacity() * sizeof(Slot); }

  // The slot holding the tuple number that `matches` accepts among those that hash to `hash`, or
  // the empty slot where that tuple would go. REQUIRES: built().
  template <class Matches>
  [[nodiscard]] std::size_t probe(std::uint64_t hash, Matches matches) const {
    const std::size_t mask = slots_.size() - 1;
    const std::uint32_t tag = tag_of(hash);
    for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
      const Slot& at = slots_[slot];
      if (at.index == kEmpty || (at.tag == tag && matches(at.index))) return slot;
    }
  }
  // The tuple number in `slot`, or kEmpty.
  [[nodiscard]] std::uint32_t at(std::size_t slot) const noexcept { return slots_[slot].index; }
  // Puts tuple number `index`, whose hash is `hash`, into the empty `slot` that probe found.
  void place(std::size_t slot, std::size_t index, std::uint64_t hash) noexcept {
    slots_[slot] = {static_cast<std::uint32_t>(index), tag_of(hash)};
  }

  // Before tuple number `count` is placed: builds or widens the index so that it stays at most
  // half full with it, placing tuples 0 to count - 1 anew by `hash_of(index)`.
  template <class HashOf>
  void make_room(std::size_t count, HashOf hash_of) {
    if ((count + 1) * 2 <= slots_.size()) return;
    std::size_t size = slots_.empty() ? 4 * kUnindexed : slots_.size() * 2;
    while (size < (count + 1) * 2)
      size *= 2;
    slots_.assign(size, Slot{});
    const std::size_t mask = size - 1;
    for (std::size_t index = 0; index < count; ++index) {
      const std::uint64_t hash = hash_of(index);
      std::size_t slot = hash & mask;
      while (slots_[slot].index != kEmpty)
        slot = (slot + 1) & mask;
      place(slot, index, hash);
    }
  }

 private:
  struct Slot {
    std::uint32_t index = kEmpty;
    std::uint32_t tag = 0;
  };
  // The slot position takes the low bits of a hash; the tag its high ones.
  [[nodiscard]] static std::uint32_t tag_of(std::uint64_t hash) noexcept {
    return static_cast<std::uint32_t>(hash >> 32);
  }
  std::vector<Slot> slots_;
};

}  // namespace tavoro::query::detail
