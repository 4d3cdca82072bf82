// Entity ids: 64-bit numbers whose upper 22 bits name a partition and lower 42 bits a sequence.
#pragma once

#include <compare>
#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace tavoro::core {

struct EntityId {
  std::uint64_t value = 0;

  static constexpr unsigned kPartitionShift = 42;
  static constexpr std::uint64_t kSequenceMask = (std::uint64_t{1} << kPartitionShift) - 1;
  // Partition 1 holds transaction entities, partition 2 user entities; the built-in schema
  // entities live in partition 0 with small ids.
  static constexpr std::uint64_t kTxPartition = 1;
  static constexpr std::uint64_t kUserPartition = 2;

  [[nodiscard]] constexpr std::uint64_t partition() const noexcept {
    return value >> kPartitionShift;
  }
  [[nodiscard]] constexpr std::uint64_t sequence() const noexcept { return value & kSequenceMask; }

  // The transaction entity of basis t: (1 << 42) | t. REQUIRES: t < 2^42.
  [[nodiscard]] static constexpr EntityId tx_entity(std::uint64_t t) noexcept {
    return EntityId{(kTxPartition << kPartitionShift) | (t & kSequenceMask)};
  }
  // The basis t of a transaction entity: its lower 42 bits.
  [[nodiscard]] constexpr std::uint64_t tx_t() const noexcept { return sequence(); }

  friend constexpr auto operator<=>(EntityId, EntityId) noexcept = default;
};

// The debug form, EntityId(5), appended to `out`.
void debug_entity_id(EntityId id, std::string& out);

}  // namespace tavoro::core

// "{}" on an EntityId interpolates its display form: the plain decimal number.
template <>
struct fmt::formatter<tavoro::core::EntityId> : fmt::formatter<std::uint64_t> {
  auto format(tavoro::core::EntityId id, format_context& ctx) const {
    return fmt::formatter<std::uint64_t>::format(id.value, ctx);
  }
};
