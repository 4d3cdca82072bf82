// Hashes for the memo's own indexes (call patterns and values) that keep neighbouring integers
// together: entity ids and longs that differ only in their three low bits hash to one aligned
// run of eight index slots, one cache line. Entities are numbered as they are transacted, so the
// values a scan yields one after another (the reports of one manager, the datoms of one
// transaction) are mostly such neighbours, and a rule reached for each of them then finds its
// pattern and its values in lines it has just read instead of one cold line per lookup.
#pragma once

#include <cstdint>
#include <optional>

#include "tavoro/core/datom_value.hpp"
#include "value_hash.hpp"

namespace tavoro::query::detail {

// The integer payload of a ref or long (the kinds whose neighbours are near in the data).
[[nodiscard]] inline std::optional<std::uint64_t> neighbour_payload(
    const core::DatomValue& value) noexcept {
  if (value.kind() == core::DatomKind::Ref) return value.as_ref().value;
  if (value.kind() == core::DatomKind::Long) return static_cast<std::uint64_t>(value.as_long());
  return std::nullopt;
}

// Mixes `value` into `seed`, leaving the low three bits free for neighbour_low. Equal values
// (datom_value_eq) mix alike.
[[nodiscard]] inline std::uint64_t neighbour_mix(std::uint64_t seed,
                                                 const core::DatomValue& value) noexcept {
  if (const auto payload = neighbour_payload(value))
    return hash_combine(seed, hash_combine(static_cast<std::size_t>(value.kind()), *payload >> 3));
  return hash_combine(seed, datom_value_hash(value));
}

// `mixed` with its low three bits taken from `payload`.
[[nodiscard]] inline std::uint64_t neighbour_low(std::uint64_t mixed,
                                                 std::uint64_t payload) noexcept {
  return (mixed & ~std::uint64_t{7}) | (payload & 7);
}

// The hash of one value in the memo's value table.
[[nodiscard]] inline std::uint64_t neighbour_hash(const core::DatomValue& value) noexcept {
  const std::uint64_t mixed = neighbour_mix(1, value);
  const auto payload = neighbour_payload(value);
  return payload ? neighbour_low(mixed, *payload) : mixed;
}

}  // namespace tavoro::query::detail
