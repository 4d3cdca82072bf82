/*
 * Turns EDN text into an EdnValue by recursive descent over a single reading position. read_edn
 * builds a Reader, which first checks the whole text as UTF-8, then reads one value and insists
 * that only ignorable text follows. read_value picks a method by the first character, and
 * collections, tags and discards call it again with a greater depth, which is capped. Failures
 * travel back as an EdnReadError with a byte offset; edn() alone turns them into an exception.
 */
#include "edn_reader.hpp"

#include <charconv>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tavoro::testing {

using core::EdnValue;

namespace {

using Read = std::expected<EdnValue, EdnReadError>;

// The length of the well-formed UTF-8 sequence at text[i], or 0 when it is malformed
// (overlong forms, surrogates and code points past U+10FFFF included).
std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
  // The cast keeps bytes from 0x80 up positive where char is signed, so the range tests below
  // hold.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return 1;
  std::size_t n = 0;
  char32_t cp = 0;
  // 0xc0 and 0xc1 are left out because they could only begin overlong forms; the upper bound 0xf4
  // further down leaves out leads that would pass U+10FFFF.
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    n = 2, cp = b0 & 0x1f;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    n = 3, cp = b0 & 0x0f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    n = 4, cp = b0 & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is malformed, and this keeps the loop within bounds.
  if (text.size() - i < n) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3f);
  }
  // Indexed by sequence length, the smallest code point that needs that many bytes. For example,
  // e0 80 80 decodes to 0, below min[3] = 0x800, so it is refused as overlong.
  const char32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < min[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

// Expects a valid code point, which read_unicode_escape ensures. U+00E9 takes the second branch:
// 0xc0 | 3 gives c3 and 0x80 | 0x29 gives a9.
void append_utf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Characters that may appear inside symbols, keywords, numbers and tags. Bytes of non-ASCII
// characters count as constituents so that symbols may use any letter.
bool is_constituent(char c) {
  if (is_alpha(c) || is_digit(c) || static_cast<unsigned char>(c) >= 0x80) return true;
  switch (c) {
    case '.':
    case '*':
    case '+':
    case '!':
    case '-':
    case '_':
    case '?':
    case '$':
    case '%':
    case '&':
    case '=':
    case '<':
    case '>':
    case '/':
    case ':':
    case '#':
    case '\'':
      return true;
    default:
      return false;
  }
}

bool is_whitespace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == ',';
}

// Holds the state of one read. Methods move pos_ forward past what they consume, and depth is
// passed as an argument so that it falls back by itself when a nested form ends.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  Read read_document() {
    // Done before any parsing, so a bad byte is reported even when a syntax fault comes earlier in
    // the text. Later steps can then copy bytes without checking them.
    if (auto bad = first_invalid_utf8()) return fail("invalid UTF-8", *bad);
    auto value = read_value(0);
    if (!value) return value;
    // Needed so that a comment or a discarded form after the value does not count as trailing
    // input.
    if (auto skipped = skip_ignorable(0); !skipped) return std::unexpected(skipped.error());
    if (pos_ < text_.size()) return fail("unexpected trailing input", pos_);
    return value;
  }

 private:
  std::optional<std::size_t> first_invalid_utf8() const {
    for (std::size_t i = 0; i < text_.size();) {
      const std::size_t n = utf8_sequence_length(text_, i);
      if (n == 0) return i;
      i += n;
    }
    return std::nullopt;
  }

  static std::unexpected<EdnReadError> fail(std::string message, std::size_t offset) {
    return std::unexpected(EdnReadError{std::move(message), offset});
  }

  bool at_end() const { return pos_ >= text_.size(); }
  // Gives NUL past the end, so callers can look ahead without a bounds test. A NUL in the text
  // looks the same, so at_end() decides where the difference matters.
  char peek(std::size_t ahead = 0) const {
    return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0';
  }

  // Whitespace, commas, comments and #_ discarded forms (read at `depth` + 1).
  std::expected<void, EdnReadError> skip_ignorable(std::size_t depth) {
    while (!at_end()) {
      const char c = peek();
      if (is_whitespace(c)) {
        ++pos_;
      } else if (c == ';') {
        // Stops at the newline, which the next round skips as whitespace.
        while (!at_end() && peek() != '\n')
          ++pos_;
      } else if (c == '#' && peek(1) == '_') {
        const std::size_t start = pos_;
        pos_ += 2;
        if (depth >= kEdnReadMaxDepth) return too_deep(start);
        // The discarded form may itself be preceded by discards. In "#_#_ 3 4 5" the outer #_
        // calls read_value, which first skips "#_ 3" and then reads 4, so both are dropped and 5
        // remains.
        if (auto discarded = read_value(depth + 1); !discarded) {
          return std::unexpected(discarded.error());
        }
      } else {
        break;
      }
    }
    return {};
  }

  static std::unexpected<EdnReadError> too_deep(std::size_t offset) {
    return fail(fmt::format("nesting deeper than {} levels", kEdnReadMaxDepth), offset);
  }

  // The switch must come before the constituent test, since ':' and '#' are constituents too and
  // would otherwise be read as symbols. A "#_" has already been consumed by skip_ignorable.
  Read read_value(std::size_t depth) {
    if (auto skipped = skip_ignorable(depth); !skipped) return std::unexpected(skipped.error());
    if (at_end()) return fail("unexpected end of input", pos_);
    const char c = peek();
    switch (c) {
      case '(':
        return read_collection(depth, Shape::List);
      case '[':
        return read_collection(depth, Shape::Vector);
      case '{':
        return read_collection(depth, Shape::Map);
      case '#':
        return read_dispatch(depth);
      case '"':
        return read_string();
      case ':':
        return read_keyword();
      case ')':
      case ']':
      case '}':
        return fail(fmt::format("unmatched delimiter {}", c), pos_);
      case '\\':
        return fail("characters are not supported", pos_);
      default:
        break;
    }
    // Only an ASCII character can fail here, because bytes from 0x80 up are constituents; the
    // message therefore never holds part of a multibyte character.
    if (!is_constituent(c)) {
      return fail(fmt::format("unexpected character {}", c), pos_);
    }
    return read_token_value();
  }

  // The run of constituent characters at the reading position.
  std::string_view take_token() {
    const std::size_t start = pos_;
    // Takes as much as it can, and '#' is allowed inside a token, so "a#{}" gives the symbol "a#"
    // followed by an empty map.
    while (!at_end() && is_constituent(peek()))
      ++pos_;
    return text_.substr(start, pos_ - start);
  }

  Read read_token_value() {
    const std::size_t start = pos_;
    const std::string_view token = take_token();
    // The token is never empty, as read_value has seen a constituent. A sign makes a number only
    // before a digit: "+7" is 7, while "-" and "-x" are symbols.
    const bool signed_number =
        (token[0] == '+' || token[0] == '-') && token.size() > 1 && is_digit(token[1]);
    if (is_digit(token[0]) || signed_number) return read_number(token, start);
    if (token == "nil") return EdnValue::nil();
    if (token == "true") return EdnValue::boolean(true);
    if (token == "false") return EdnValue::boolean(false);
    return EdnValue::symbol(std::string(token));
  }

  static Read read_number(std::string_view token, std::size_t start) {
    // from_chars takes no leading '+'.
    std::string_view digits = token[0] == '+' ? token.substr(1) : token;
    // A point or an exponent selects a double, so "2e3" is a double even though its value is
    // whole.
    const bool integral = digits.find_first_of(".eE") == std::string_view::npos;
    const char* first = digits.data();
    const char* last = first + digits.size();
    if (integral) {
      std::int64_t n = 0;
      auto [end, ec] = std::from_chars(first, last, n);
      if (ec == std::errc::result_out_of_range) return fail("integer out of range", start);
      // Requiring end == last refuses leftovers: "12abc" parses as 12 but stops early and ends up
      // at the invalid number message.
      if (ec == std::errc() && end == last) return EdnValue::long_value(n);
    } else {
      double d = 0;
      auto [end, ec] = std::from_chars(first, last, d, std::chars_format::general);
      if (ec == std::errc::result_out_of_range) return fail("number out of range", start);
      if (ec == std::errc() && end == last) return EdnValue::double_value(d);
    }
    return fail(fmt::format("invalid number {}", token), start);
  }

  Read read_keyword() {
    // Keeps the colon's offset for errors and steps past it, so the token holds the name alone.
    const std::size_t start = pos_++;
    const std::string_view token = take_token();
    if (token.empty()) return fail("empty keyword", start);
    if (token[0] == ':') return fail(fmt::format("invalid keyword :{}", token), start);
    return EdnValue::keyword(core::parse_keyword(token));
  }

  enum class Shape { List, Vector, Map, Set };

  // A collection whose opening delimiter ends at the reading position's next character.
  Read read_collection(std::size_t depth, Shape shape) {
    // For a set the reading position is on '{', one past the '#', and errors should point at the
    // '#'.
    const std::size_t start = shape == Shape::Set ? pos_ - 1 : pos_;
    if (depth >= kEdnReadMaxDepth) return too_deep(start);
    const char close = shape == Shape::List ? ')' : (shape == Shape::Vector ? ']' : '}');
    ++pos_;
    std::vector<EdnValue> items;
    for (;;) {
      // Skipping here, before the test for the closing delimiter, lets "[1 #_ 2]" end properly.
      // Left to read_value, the discard would be skipped there and the ']' reported as unmatched.
      if (auto skipped = skip_ignorable(depth + 1); !skipped) {
        return std::unexpected(skipped.error());
      }
      if (at_end()) return fail(fmt::format("expected {} before end of input", close), pos_);
      if (peek() == close) break;
      // A wrong closing delimiter, as in "(1]", also lands here and fails in read_value as
      // unmatched.
      auto item = read_value(depth + 1);
      if (!item) return item;
      items.push_back(std::move(*item));
    }
    ++pos_;
    switch (shape) {
      case Shape::List:
        return EdnValue::list(std::move(items));
      case Shape::Vector:
        return EdnValue::vector(std::move(items));
      case Shape::Set:
        return EdnValue::set(std::move(items));
      case Shape::Map:
        break;
    }
    return make_map(std::move(items), start);
  }

  static Read make_map(std::vector<EdnValue> forms, std::size_t start) {
    // Discarded forms are already gone, so only real keys and values are counted. The forms then
    // pair up in written order: {:b 1 :a 2} gives (:b, 1) and (:a, 2).
    if (forms.size() % 2 != 0) return fail("map literal must have an even number of forms", start);
    std::vector<core::EdnEntry> entries;
    entries.reserve(forms.size() / 2);
    for (std::size_t i = 0; i < forms.size(); i += 2) {
      entries.emplace_back(std::move(forms[i]), std::move(forms[i + 1]));
    }
    return EdnValue::map(std::move(entries));
  }

  // '#' followed by '{' (set), '#' (symbolic value) or a tag; #_ never gets here.
  Read read_dispatch(std::size_t depth) {
    const std::size_t start = pos_;
    const char next = peek(1);
    if (next == '{') {
      // Moves onto the '{', where read_collection expects to start.
      ++pos_;
      return read_collection(depth, Shape::Set);
    }
    if (next == '#') {
      pos_ += 2;
      // '-' is a constituent, so "-Inf" arrives as one token.
      const std::string_view name = take_token();
      if (name == "Inf") return EdnValue::double_value(std::numeric_limits<double>::infinity());
      if (name == "-Inf") return EdnValue::double_value(-std::numeric_limits<double>::infinity());
      if (name == "NaN") return EdnValue::double_value(std::numeric_limits<double>::quiet_NaN());
      return fail(fmt::format("unknown symbolic value ##{}", name), start);
    }
    // A tag must begin with an ASCII letter; this is also where a namespaced map such as #:a{} is
    // refused.
    if (!is_alpha(next)) return fail(fmt::format("invalid dispatch #{}", next), start);
    ++pos_;
    std::string tag(take_token());
    // A tag has no closing delimiter but still costs a level, since a chain such as "#t #t #t 1"
    // recurses once for each tag.
    if (depth >= kEdnReadMaxDepth) return too_deep(start);
    auto value = read_value(depth + 1);
    if (!value) return value;
    return EdnValue::tagged(std::move(tag), std::move(*value));
  }

  Read read_string() {
    const std::size_t start = pos_++;
    std::string out;
    while (!at_end()) {
      // Going byte by byte is enough: in valid UTF-8 no byte of a multibyte character equals a
      // quote or a backslash. Line breaks are kept as they are.
      const char c = text_[pos_];
      if (c == '"') {
        ++pos_;
        return EdnValue::str(std::move(out));
      }
      if (c != '\\') {
        out += c;
        ++pos_;
        continue;
      }
      if (auto escaped = read_escape(out); !escaped) return std::unexpected(escaped.error());
    }
    return fail("unterminated string", start);
  }

  // One escape at the reading position (a backslash), appended to `out`: \" \\ \t \r \n \b \f
  // \0, \uXXXX (surrogate pairs joined) and \u{hex} as the printer writes them.
  std::expected<void, EdnReadError> read_escape(std::string& out) {
    const std::size_t start = pos_;
    const char c = peek(1);
    // Passes the backslash and the character after it. When the backslash is the last byte this
    // goes one past the end, but that case fails below and pos_ is not used again.
    pos_ += 2;
    static constexpr std::pair<char, char> kSimple[] = {
        {'"', '"'},  {'\\', '\\'}, {'t', '\t'}, {'r', '\r'},
        {'n', '\n'}, {'b', '\b'},  {'f', '\f'}, {'0', '\0'},
    };
    for (const auto& [name, character] : kSimple) {
      if (c == name) {
        out += character;
        return {};
      }
    }
    if (c != 'u') {
      if (start + 1 >= text_.size()) return fail("unterminated string", start);
      return fail(fmt::format("invalid escape \\{}", c), start);
    }
    auto cp = read_unicode_escape(start);
    if (!cp) return std::unexpected(cp.error());
    append_utf8(*cp, out);
    return {};
  }

  std::expected<char32_t, EdnReadError> read_unicode_escape(std::size_t start) {
    auto bad = [&] { return fail("invalid unicode escape", start); };
    char32_t cp = 0;
    if (peek() == '{') {
      const std::size_t close = text_.find('}', pos_);
      // Allows one to six digits between the braces. For {1f600} the closing brace is at pos_ + 6,
      // which leaves five digits.
      if (close == std::string_view::npos || close == pos_ + 1 || close > pos_ + 7) return bad();
      if (!parse_hex(text_.substr(pos_ + 1, close - pos_ - 1), cp)) return bad();
      pos_ = close + 1;
    } else {
      if (text_.size() - pos_ < 4 || !parse_hex(text_.substr(pos_, 4), cp)) return bad();
      pos_ += 4;
      // A high surrogate is joined with a low one right behind it: d83d and de00 give 0x10000 +
      // (0x3d << 10) + 0x200 = 0x1f600. Without a partner it stays a surrogate and is refused
      // below.
      if (cp >= 0xd800 && cp <= 0xdbff && peek() == '\\' && peek(1) == 'u') {
        char32_t low = 0;
        // Near the end of the text substr may return fewer than four digits, but their value is
        // then below 0xdc00 and fails the range test.
        if (parse_hex(text_.substr(pos_ + 2, 4), low) && low >= 0xdc00 && low <= 0xdfff) {
          cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
          pos_ += 6;
        }
      }
    }
    if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return bad();
    return cp;
  }

  static bool parse_hex(std::string_view digits, char32_t& out) {
    std::uint32_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n, 16);
    // Every character must be a hex digit; an empty string, or one with a stray character, fails.
    if (ec != std::errc() || end != digits.data() + digits.size()) return false;
    out = n;
    return true;
  }

  // A view, so the text must outlive the Reader; the values read hold their own strings.
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::expected<EdnValue, EdnReadError> read_edn(std::string_view text) {
  return Reader(text).read_document();
}

EdnValue edn(std::string_view text) {
  auto value = read_edn(text);
  // Turns the error into an exception so that fixtures can use the value directly.
  if (!value) {
    throw std::invalid_argument(fmt::format("EDN text does not read at offset {}: {}",
                                            value.error().offset, value.error().message));
  }
  return *std::move(value);
}

}  // namespace tavoro::testing
