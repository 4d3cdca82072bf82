// UTF-8 text that every layer shares: checking it, writing code points, and the character
// classes that decide which characters a quoted form escapes.
#pragma once

#include <string>
#include <string_view>

namespace tavoro::core {

// True when `bytes` is well-formed UTF-8: shortest forms only, no surrogates, nothing above
// U+10FFFF.
[[nodiscard]] bool is_valid_utf8(std::string_view bytes) noexcept;

// Appends the UTF-8 form of `cp`. REQUIRES: `cp` is a code point (at most U+10FFFF).
void append_utf8(char32_t cp, std::string& out);

// Printable as quoted forms count it: everything but controls, format characters, surrogates,
// private-use and unassigned code points, and separators other than the ASCII space.
[[nodiscard]] bool is_printable(char32_t cp) noexcept;

// True for a grapheme extender (a combining mark and the like), which would fuse with the
// character before it.
[[nodiscard]] bool is_grapheme_extend(char32_t cp) noexcept;

}  // namespace tavoro::core
