#include "tavoro/core/text.hpp"

#include <unicode/uchar.h>

#include <cstdint>
#include <cstring>

namespace tavoro::core {
namespace {

// Length of the sequence that starts with `lead`, or 0 for a byte that cannot start one.
// C0/C1 (overlong two-byte forms) and F5..FF (beyond U+10FFFF) never start a sequence.
int utf8_sequence_length(unsigned char lead) noexcept {
  if (lead < 0x80) return 1;
  if (lead < 0xc2) return 0;
  if (lead < 0xe0) return 2;
  if (lead < 0xf0) return 3;
  if (lead < 0xf5) return 4;
  return 0;
}

bool is_continuation(unsigned char c) noexcept {
  return (c & 0xc0) == 0x80;
}

// Checks the one multi-byte sequence at `p` of length `n`, all of it inside the input.
bool valid_sequence(const unsigned char* p, int n) noexcept {
  for (int i = 1; i < n; ++i) {
    if (!is_continuation(p[i])) return false;
  }
  // The second byte's range rules out overlong forms, surrogates and code points past U+10FFFF.
  switch (p[0]) {
    case 0xe0:
      return p[1] >= 0xa0;
    case 0xed:
      return p[1] < 0xa0;
    case 0xf0:
      return p[1] >= 0x90;
    case 0xf4:
      return p[1] < 0x90;
    default:
      return true;
  }
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p != end) {
    // Texts are mostly ASCII: skip eight of those bytes at a time.
    while (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      if (word & 0x8080808080808080ULL) break;
      p += 8;
    }
    if (p == end) break;
    const int n = utf8_sequence_length(*p);
    if (n == 0 || end - p < n) return false;
    if (n > 1 && !valid_sequence(p, n)) return false;
    p += n;
  }
  return true;
}

void append_utf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_printable(char32_t cp) noexcept {
  if (cp == U' ') return true;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return false;
    default:
      return true;
  }
}

bool is_grapheme_extend(char32_t cp) noexcept {
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_GRAPHEME_EXTEND) != 0;
}

}  // namespace tavoro::core
