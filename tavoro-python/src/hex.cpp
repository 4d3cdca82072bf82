/*
 * Turns bytes into hexadecimal text and back: encoding writes lowercase digits, while decoding
 * takes either case and reports bad text by returning false with a static message.
 */
#include "tavoro/python/value_conversion.hpp"

namespace tavoro::python {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string bytes_to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t byte : bytes) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0xf];
  }
  return out;
}

// An odd length leaves `out` untouched; a bad digit leaves in it the bytes decoded so far. For
// "4f" the digits are 4 and 15, giving 4 << 4 | 15 = 79.
bool hex_to_bytes(std::string_view text, std::vector<std::uint8_t>& out, const char*& error) {
  if (text.size() % 2 != 0) {
    error = "byte value has odd-length hex";
    return false;
  }
  out.clear();
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hex_digit(text[i]);
    const int low = hex_digit(text[i + 1]);
    if (high < 0 || low < 0) {
      error = "byte value contains invalid hex";
      return false;
    }
    out.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return true;
}

}  // namespace tavoro::python
