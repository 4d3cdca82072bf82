// Hashes of typed values that agree with datom_value_eq, for the evaluator's hash sets.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tavoro/core/datom_value.hpp"

namespace tavoro::query::detail {

// Mixes `h` into the running hash `seed`.
[[nodiscard]] inline std::size_t hash_combine(std::size_t seed, std::size_t h) noexcept {
  // A 64-bit multiplicative mix: integer ids that differ in low bits only spread over the table.
  std::uint64_t x = (seed ^ h) * 0x9E3779B97F4A7C15ULL;
  return static_cast<std::size_t>(x ^ (x >> 29));
}

// Equal values (datom_value_eq) hash alike.
[[nodiscard]] std::size_t datom_value_hash(const core::DatomValue& value) noexcept;

}  // namespace tavoro::query::detail
