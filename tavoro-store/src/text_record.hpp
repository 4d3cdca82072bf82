// The reading conventions every stored text record shares: lines split at LF with one CR before
// the LF dropped, and decimal numbers with at most one leading sign. Nothing else is trimmed or
// tolerated, so a record written by another implementation reads the same here.
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>

namespace tavoro::store {

// Hands out the lines of a text one at a time. A final LF does not start a further line, so
// "a\n" holds one line and "" none; "\n" holds one empty line. A CR directly before an LF is
// dropped with it; any other CR stays part of its line. The reader only views `text`.
class LineReader {
 public:
  explicit LineReader(std::string_view text) noexcept : rest_(text) {}

  // The next line without its line end, or none once the text is used up.
  [[nodiscard]] std::optional<std::string_view> next() noexcept {
    if (rest_.empty()) return std::nullopt;
    const auto lf = rest_.find('\n');
    std::string_view line = rest_.substr(0, lf);
    rest_ = lf == std::string_view::npos ? std::string_view{} : rest_.substr(lf + 1);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    return line;
  }

  [[nodiscard]] bool at_end() const noexcept { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// A decimal number of type T: one or more ASCII digits, optionally preceded by one "+", or for a
// signed T by one "-". No spaces, no empty text, nothing outside T's range; else none.
template <std::integral T>
[[nodiscard]] std::optional<T> parse_decimal(std::string_view text) noexcept {
  // from_chars takes a "-" for signed types but never a "+", so the plus is stripped here and
  // a second sign after it refused.
  const bool plus = text.starts_with('+');
  if (plus) text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  if (text.front() == '-' && (plus || !std::signed_integral<T>)) return std::nullopt;
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// PROVISIONAL until the core's validator lands.
[[nodiscard]] inline bool is_valid_utf8(std::string_view bytes) noexcept {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > bytes.size()) return false;
    std::uint32_t cp = n == 1 ? b : b & (0x7f >> n);
    for (std::size_t k = 1; k < n; ++k) {
      const auto c = static_cast<unsigned char>(bytes[i + k]);
      if ((c >> 6) != 2) return false;
      cp = (cp << 6) | (c & 0x3f);
    }
    const std::uint32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n;
  }
  return true;
}

}  // namespace tavoro::store
