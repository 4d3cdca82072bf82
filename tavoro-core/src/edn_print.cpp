// The text form and the fixed debug form of EDN values.
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "edn_walk.hpp"
#include "tavoro/core/edn.hpp"
#include "tavoro/core/text.hpp"

namespace tavoro::core {

namespace {

// Decodes one UTF-8 sequence at text[i], advancing i. Malformed input (never produced by the
// decoders, which check UTF-8) yields U+FFFD for one byte so that printing always terminates.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  const auto cont = [&](std::size_t k) -> int {
    if (i + k >= text.size()) return -1;
    const auto b = static_cast<unsigned char>(text[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  }
  for (int k = 1; k < len; ++k) {
    const int c = cont(k);
    if (c < 0) {
      len = 0;
      break;
    }
    cp = (cp << 6) | static_cast<char32_t>(c);
  }
  if (len == 0 || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += static_cast<std::size_t>(len);
  return cp;
}

// Characters written as \u{...}: everything that is not printable (control, format, surrogate,
// private use, unassigned, line and paragraph separators, spaces other than the ASCII space),
// and grapheme extenders, which would otherwise fuse with the quote or the previous character.
bool needs_unicode_escape(char32_t cp) {
  return !is_printable(cp) || is_grapheme_extend(cp);
}

// An open collection while printing: its remaining values and the text that closes it.
struct PrintFrame {
  detail::ChildCursor children;
  const char* close;
};
using PrintStack = detail::FrameStack<PrintFrame>;

// Writes the opening of a collection and leaves its values, and what closes it, on the stack.
void open(std::string_view opening, detail::ChildCursor children, const char* close,
          std::string& out, PrintStack& stack) {
  out.append(opening);
  stack.push({children, close});
}

// Writes what a scalar prints as, or the opening of a collection (pushing its values), in the
// text form. A tagged value prints as its prefix followed by the value, so it needs no frame.
void print_head(const EdnValue& value, std::string& out, PrintStack& stack) {
  const EdnValue* v = &value;
  while (v->is(EdnKind::Tagged)) {
    out.push_back('#');
    out.append(v->tag()).push_back(' ');
    v = &v->tagged_value();
  }
  switch (v->kind()) {
    case EdnKind::Nil:
      out.append("nil");
      return;
    case EdnKind::Bool:
      out.append(v->as_bool() ? "true" : "false");
      return;
    case EdnKind::Long:
      out.append(std::to_string(v->as_long()));
      return;
    case EdnKind::Double:
      print_double(v->as_double(), out);
      return;
    case EdnKind::Str:
      print_quoted(v->as_str(), out);
      return;
    case EdnKind::Keyword:
      out.push_back(':');
      out.append(keyword_text(v->as_keyword()));
      return;
    case EdnKind::Symbol:
      out.append(v->as_symbol());
      return;
    case EdnKind::List:
      open("(", detail::ChildCursor::of(v->items()), ")", out, stack);
      return;
    case EdnKind::Vector:
      open("[", detail::ChildCursor::of(v->items()), "]", out, stack);
      return;
    case EdnKind::Set:
      open("#{", detail::ChildCursor::of(v->items()), "}", out, stack);
      return;
    case EdnKind::Map:
      open("{", detail::ChildCursor::of(v->entries()), "}", out, stack);
      return;
    case EdnKind::Tagged:
      return;  // unreachable: the loop above took every tag
  }
}

// The same in the debug form, where a tagged value is a frame of one value closed by ')'.
void debug_head(const EdnValue& v, std::string& out, PrintStack& stack) {
  switch (v.kind()) {
    case EdnKind::Nil:
      out.append("Nil");
      return;
    case EdnKind::Bool:
      out.append(v.as_bool() ? "Bool(true)" : "Bool(false)");
      return;
    case EdnKind::Long:
      out.append("Long(").append(std::to_string(v.as_long())).push_back(')');
      return;
    case EdnKind::Double:
      out.append("Double(");
      print_double(v.as_double(), out);
      out.push_back(')');
      return;
    case EdnKind::Str:
    case EdnKind::Symbol:
      out.append(v.is(EdnKind::Str) ? "Str(" : "Symbol(");
      print_quoted(v.as_str(), out);
      out.push_back(')');
      return;
    case EdnKind::Keyword:
      out.append("Keyword(");
      debug_keyword(v.as_keyword(), out);
      out.push_back(')');
      return;
    case EdnKind::List:
      open("List([", detail::ChildCursor::of(v.items()), "])", out, stack);
      return;
    case EdnKind::Vector:
      open("Vector([", detail::ChildCursor::of(v.items()), "])", out, stack);
      return;
    case EdnKind::Set:
      open("Set([", detail::ChildCursor::of(v.items()), "])", out, stack);
      return;
    case EdnKind::Map:
      open("Map([", detail::ChildCursor::of(v.entries()), "])", out, stack);
      return;
    case EdnKind::Tagged:
      out.append("Tagged(");
      print_quoted(v.tag(), out);
      open(", ", detail::ChildCursor::of(std::span(&v.tagged_value(), 1)), ")", out, stack);
      return;
  }
}

// The next value to print in the text form after writing the separator before it, or null when
// the outermost value is complete; closes the collections it leaves.
const EdnValue* print_next(std::string& out, PrintStack& stack) {
  while (!stack.empty()) {
    PrintFrame& top = stack.top();
    detail::ChildCursor& c = top.children;
    if (c.done()) {
      out.append(top.close);
      stack.pop();
      continue;
    }
    if (c.pos != 0) {
      if (c.entries == nullptr) {
        out.push_back(' ');
      } else {
        out.append((c.pos & 1) ? " " : ", ");
      }
    }
    return &c.take();
  }
  return nullptr;
}

// The same in the debug form, where each map entry prints as "(key, value)".
const EdnValue* debug_next(std::string& out, PrintStack& stack) {
  while (!stack.empty()) {
    PrintFrame& top = stack.top();
    detail::ChildCursor& c = top.children;
    const bool entry_start = c.entries != nullptr && (c.pos & 1) == 0;
    if (entry_start && c.pos != 0) out.push_back(')');
    if (c.done()) {
      out.append(top.close);
      stack.pop();
      continue;
    }
    if (c.pos != 0) out.append(", ");
    if (entry_start) out.push_back('(');
    return &c.take();
  }
  return nullptr;
}

}  // namespace

void print_double(double d, std::string& out) {
  if (std::isnan(d)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(d)) {
    out.append(d < 0 ? "-inf" : "inf");
    return;
  }
  if (std::signbit(d)) out.push_back('-');
  const double mag = std::fabs(d);

  // Shortest round-trip digits in scientific form, e.g. "1.234e+06" or "5e-07".
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, mag, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const auto epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits.push_back(c);
  }
  const int exp = std::atoi(std::string(sci.substr(epos + 1)).c_str());

  if (mag >= 1e16 || (mag != 0.0 && mag < 1e-4)) {
    out.push_back(digits[0]);
    if (digits.size() > 1) out.append(".").append(digits, 1, std::string::npos);
    out.push_back('e');
    out.append(std::to_string(exp));
    return;
  }
  if (exp >= 0) {
    const auto int_len = static_cast<std::size_t>(exp) + 1;
    if (digits.size() <= int_len) {
      out.append(digits).append(int_len - digits.size(), '0').append(".0");
    } else {
      out.append(digits, 0, int_len).push_back('.');
      out.append(digits, int_len, std::string::npos);
    }
  } else {
    out.append("0.").append(static_cast<std::size_t>(-exp - 1), '0').append(digits);
  }
}

void print_quoted(std::string_view text, std::string& out) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    const char32_t cp = next_code_point(text, i);
    switch (cp) {
      case U'"':
        out.append("\\\"");
        continue;
      case U'\\':
        out.append("\\\\");
        continue;
      case U'\t':
        out.append("\\t");
        continue;
      case U'\r':
        out.append("\\r");
        continue;
      case U'\n':
        out.append("\\n");
        continue;
      case U'\0':
        out.append("\\0");
        continue;
      default:
        break;
    }
    const bool plain_ascii = cp >= 0x20 && cp < 0x7F;
    if (!plain_ascii && needs_unicode_escape(cp)) {
      out.append(fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp)));
    } else {
      append_utf8(cp, out);
    }
  }
  out.push_back('"');
}

void print_edn(const EdnValue& value, std::string& out) {
  PrintStack stack;
  const EdnValue* v = &value;
  do {
    print_head(*v, out, stack);
    v = print_next(out, stack);
  } while (v != nullptr);
}

std::string edn_to_string(const EdnValue& value) {
  std::string out;
  print_edn(value, out);
  return out;
}

void debug_keyword(const Keyword& keyword, std::string& out) {
  out.append("Keyword { namespace: ");
  if (keyword.ns) {
    out.append("Some(");
    print_quoted(*keyword.ns, out);
    out.push_back(')');
  } else {
    out.append("None");
  }
  out.append(", name: ");
  print_quoted(keyword.name, out);
  out.append(" }");
}

void debug_edn(const EdnValue& value, std::string& out) {
  PrintStack stack;
  const EdnValue* v = &value;
  do {
    debug_head(*v, out, stack);
    v = debug_next(out, stack);
  } while (v != nullptr);
}

std::string edn_debug_string(const EdnValue& value) {
  std::string out;
  debug_edn(value, out);
  return out;
}

}  // namespace tavoro::core
