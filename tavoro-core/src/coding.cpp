/*
 * Converts bytes and 64-bit words to lowercase hex, and hex text back to bytes.
 */
#include "tavoro/core/coding.hpp"

namespace tavoro::core {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace

// The caller provides room for two characters per byte; no terminator is written, and the returned
// pointer is one past the last digit.
char* write_hex(std::span<const std::uint8_t> bytes, char* out) noexcept {
  for (const std::uint8_t b : bytes) {
    *out++ = kHexDigits[b >> 4];
    *out++ = kHexDigits[b & 0xf];
  }
  return out;
}

void append_hex(std::span<const std::uint8_t> bytes, std::string& out) {
  const std::size_t start = out.size();
  out.resize(start + 2 * bytes.size());
  write_hex(bytes, out.data() + start);
}

// Writes 16 digits, high nibble first and leading zeros kept: 0x2a ends in 2a after fourteen
// zeros.
void append_hex_u64(std::uint64_t word, std::string& out) {
  for (int shift = 60; shift >= 0; shift -= 4)
    out += kHexDigits[(word >> shift) & 0xf];
}

// One bad digit rejects the whole text; empty text decodes to an empty vector.
std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);  // sized by the text itself, which is already in memory
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hex_digit_value(text[i]);
    const int low = hex_digit_value(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return out;
}

}  // namespace tavoro::core
