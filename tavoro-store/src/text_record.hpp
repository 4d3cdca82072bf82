// The reading conventions every stored text record shares: lines split at LF with one CR before
// the LF dropped, and decimal numbers with at most one leading sign. Nothing else is trimmed or
// tolerated, so a record written by another implementation reads the same here. Records are
// UTF-8: readers check the whole text with core::is_valid_utf8 before splitting it.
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

}  // namespace tavoro::store
