#include "tavoro/store/quoted_text.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "tavoro/core/text.hpp"

namespace tavoro::store {
namespace {

constexpr UChar32 kReplacement = 0xFFFD;

// Calls `visit` with each code point of `text`; an ill-formed sequence (the longest prefix of a
// valid one, or a single byte) comes as a negative value.
template <class Visit>
void for_each_code_point(std::string_view text, Visit visit) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    visit(c);
  }
}

void append_utf8(std::string& out, UChar32 c) {
  core::append_utf8(static_cast<char32_t>(c), out);
}

// Combining marks of every kind (non-spacing, spacing, enclosing), and the other characters that
// extend the character before them: shown bare, they would merge into the quote or the character
// before them.
bool is_combining_mark(UChar32 c) {
  switch (u_charType(c)) {
    case U_NON_SPACING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_ENCLOSING_MARK:
      return true;
    default:
      return u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND) != 0;
  }
}

void append_quoted(std::string& out, UChar32 c, NulEscape nul) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\0':
      if (nul == NulEscape::Short) {
        out += "\\0";
        return;
      }
      break;
    default:
      break;
  }
  if (!core::is_printable(static_cast<char32_t>(c)) || is_combining_mark(c)) {
    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
  } else {
    append_utf8(out, c);
  }
}

}  // namespace

std::string quote_text(std::string_view text, NulEscape nul) {
  std::string out = "\"";
  for_each_code_point(
      text, [&out, nul](UChar32 c) { append_quoted(out, c < 0 ? kReplacement : c, nul); });
  out += '"';
  return out;
}

std::string lossy_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for_each_code_point(text, [&out](UChar32 c) { append_utf8(out, c < 0 ? kReplacement : c); });
  return out;
}

bool is_valid_utf8(std::string_view text) {
  return core::is_valid_utf8(text);
}

std::string optional_bytes_text(const std::optional<std::vector<std::uint8_t>>& bytes) {
  if (!bytes) return "None";
  return fmt::format("Some([{}])", fmt::join(*bytes, ", "));
}

}  // namespace tavoro::store
