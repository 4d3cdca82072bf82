// Byte coding that every layer shares: hexadecimal digits and big-endian fixed-width integers.
#pragma once

#include <array>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavoro::core {

// The value of one hexadecimal digit (0-9, a-f, A-F), or -1 for any other character.
[[nodiscard]] constexpr int hex_digit_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

[[nodiscard]] constexpr bool is_hex_digit(char c) noexcept {
  return hex_digit_value(c) >= 0;
}

// Writes two lower-case hexadecimal digits per byte to `out`, which has room for them; returns
// the end of what was written.
char* write_hex(std::span<const std::uint8_t> bytes, char* out) noexcept;

// Appends two lower-case hexadecimal digits per byte.
void append_hex(std::span<const std::uint8_t> bytes, std::string& out);

// Appends the 16 lower-case hexadecimal digits of `word`, leading zeros included.
void append_hex_u64(std::uint64_t word, std::string& out);

// The bytes that `text` spells as pairs of hexadecimal digits (either case); none when its length
// is odd or a character is not a digit. An empty text is zero bytes.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view text);

// `v` as its sizeof(Int) bytes, most significant first.
template <std::unsigned_integral Int>
[[nodiscard]] constexpr std::array<std::uint8_t, sizeof(Int)> big_endian(Int v) noexcept {
  std::array<std::uint8_t, sizeof(Int)> out{};
  for (std::size_t i = 0; i < sizeof(Int); ++i)
    out[i] = static_cast<std::uint8_t>(v >> (8 * (sizeof(Int) - 1 - i)));
  return out;
}

// The first sizeof(Int) bytes of `bytes` read most significant first.
// REQUIRES: bytes.size() >= sizeof(Int).
template <std::unsigned_integral Int>
[[nodiscard]] constexpr Int read_big_endian(std::span<const std::uint8_t> bytes) noexcept {
  Int value = 0;
  for (std::size_t i = 0; i < sizeof(Int); ++i)
    value = static_cast<Int>(value << 8) | bytes[i];
  return value;
}

// Appends `v` as 8 big-endian bytes (entity ids, the tx/added tail of index keys).
inline void append_u64_be(std::uint64_t v, std::string& out) {
  if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
  char b[8];
  std::memcpy(b, &v, 8);
  out.append(b, 8);
}

// Reads 8 big-endian bytes. REQUIRES: at least 8 bytes at `p`.
[[nodiscard]] inline std::uint64_t read_u64_be(const char* p) noexcept {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
  return v;
}

}  // namespace tavoro::core
