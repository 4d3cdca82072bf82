#include "tavoro/query/builtins/value_to_str.hpp"

#include <charconv>
#include <cmath>
#include <iterator>

#include <fmt/format.h>

namespace tavoro::query {

using core::DatomKind;
using core::DatomValue;

namespace {

// The shortest digits that read back as the same double, written out positionally: no exponent
// and no trailing ".0", however large or small the number.
void append_plain_double(double d, std::string& out) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d < 0 ? "-inf" : "inf";
    return;
  }
  if (std::signbit(d)) out += '-';
  char buf[64];
  const auto res =
      std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const auto epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  const std::string_view exp_text = sci.substr(epos + 1);
  // to_chars writes the exponent's sign always; from_chars takes only a minus.
  std::from_chars(exp_text.data() + (exp_text.front() == '+' ? 1 : 0),
                  exp_text.data() + exp_text.size(), exp);
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
    return;
  }
  const auto int_len = static_cast<std::size_t>(exp) + 1;
  if (digits.size() <= int_len) {
    out += digits;
    out.append(int_len - digits.size(), '0');
    return;
  }
  out.append(digits, 0, int_len);
  out += '.';
  out.append(digits, int_len, std::string::npos);
}

void append_hex_bytes(std::string_view bytes, std::string& out) {
  out += '[';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ", ";
    fmt::format_to(std::back_inserter(out), "{:02x}", static_cast<std::uint8_t>(bytes[i]));
  }
  out += ']';
}

}  // namespace

void append_value_str(const DatomValue& value, std::string& out) {
  auto sink = std::back_inserter(out);
  switch (value.kind()) {
    case DatomKind::Bool:
      out += value.as_bool() ? "true" : "false";
      return;
    case DatomKind::Long:
      fmt::format_to(sink, "{}", value.as_long());
      return;
    case DatomKind::Instant:
      fmt::format_to(sink, "{}", value.as_instant());
      return;
    case DatomKind::Double:
      append_plain_double(value.as_double().value, out);
      return;
    case DatomKind::Uuid:
      fmt::format_to(sink, "{:016x}{:016x}", value.as_uuid().hi, value.as_uuid().lo);
      return;
    case DatomKind::Keyword:
      // Only the interned id is at hand here; the keyword's text lives in the database.
      fmt::format_to(sink, ":kw{}", value.as_keyword());
      return;
    case DatomKind::Str:
      out += value.as_str();
      return;
    case DatomKind::Bytes:
      append_hex_bytes(value.as_bytes(), out);
      return;
    case DatomKind::Ref:
      fmt::format_to(sink, "{}", value.as_ref().value);
      return;
    case DatomKind::Sealed:
      // Text of a sealed value must reveal nothing of it: no digest, no class.
      out += "#tavoro/redacted";
      return;
  }
}

std::string value_to_str(const DatomValue& value) {
  std::string out;
  append_value_str(value, out);
  return out;
}

}  // namespace tavoro::query
