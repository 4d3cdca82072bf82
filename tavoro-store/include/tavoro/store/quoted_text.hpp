// Display forms that storage messages use for user-typed texts and optional byte strings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavoro::store {

// How quote_text writes NUL: \0, or as the other control characters are written (\u{0}).
enum class NulEscape : std::uint8_t { Short, CodePoint };

// The quoted form of a text: between double quotes; a backslash before every double quote and
// backslash; tab, carriage return, line feed and NUL as \t, \r, \n and \0 (or \u{0}, as `nul`
// says); every other character that is not printable, or that is a combining mark, as \u{hex}
// (lower-case, no leading zeros). Bytes that are not valid UTF-8 show as the replacement
// character.
[[nodiscard]] std::string quote_text(std::string_view text, NulEscape nul = NulEscape::Short);

// The text with every invalid UTF-8 sequence replaced by the replacement character U+FFFD.
[[nodiscard]] std::string lossy_utf8(std::string_view text);

// True when `text` is well-formed UTF-8.
[[nodiscard]] bool is_valid_utf8(std::string_view text);

// None, or Some([1, 2]): the bytes as decimal numbers.
[[nodiscard]] std::string optional_bytes_text(
    const std::optional<std::vector<std::uint8_t>>& bytes);

}  // namespace tavoro::store
