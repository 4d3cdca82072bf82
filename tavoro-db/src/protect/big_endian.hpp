// Fixed-width numbers as the big-endian bytes that seal associated data and cache keys hold.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>

namespace tavoro::db::protect {

template <std::unsigned_integral Int>
[[nodiscard]] constexpr std::array<std::uint8_t, sizeof(Int)> big_endian(Int v) noexcept {
  std::array<std::uint8_t, sizeof(Int)> out{};
  for (std::size_t i = 0; i < sizeof(Int); ++i) {
    out[i] = static_cast<std::uint8_t>(v >> (8 * (sizeof(Int) - 1 - i)));
  }
  return out;
}

}  // namespace tavoro::db::protect
