// Text builtins. Positions and lengths count Unicode code points; tests compare bytes.
#include <algorithm>
#include <limits>

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringpiece.h>

#include "builtins/builtin_ops.hpp"
#include "tavoro/query/builtins/value_to_str.hpp"

namespace tavoro::query::builtins {

using core::DatomKind;
using core::DatomValue;

namespace {

bool is_continuation(char byte) noexcept {
  return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

// Code points are counted by their lead bytes; texts reach here as checked UTF-8.
std::uint64_t code_point_count(std::string_view text) noexcept {
  return static_cast<std::uint64_t>(
      std::ranges::count_if(text, [](char b) { return !is_continuation(b); }));
}

// The byte offset at which code point `index` starts, or the text's size when there are not that
// many code points.
std::size_t code_point_offset(std::string_view text, std::uint64_t index) noexcept {
  // Counts the lead bytes passed so far. In "aßb" (bytes 61 C3 9F 62) index 2 gives offset 3: 61
  // and C3 are counted, 9F is skipped, and 62 is met with seen at 2.
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_continuation(text[i])) continue;
    if (seen == index) return i;
    ++seen;
  }
  return text.size();
}

bool first_is_str(Args args) noexcept {
  // The emptiness test must come first, since args[0] on an empty span is undefined.
  return !args.empty() && args[0].is(DatomKind::Str);
}

bool is_non_negative_long(const DatomValue& v) {
  return v.is(DatomKind::Long) && v.as_long() >= 0;
}

}  // namespace

// Cannot fail: no arguments give an empty text, and a sealed one adds its redacted marker.
DatomValue concat_str(Args args) {
  std::string out;
  for (const DatomValue& v : args)
    append_value_str(v, out);
  return DatomValue::str(out);
}

ValueOutcome count_code_points(std::string_view name, Args args) {
  if (!first_is_str(args)) return std::unexpected(not_applicable(name, args));
  const std::uint64_t count = code_point_count(args[0].as_str());
  // Checked before the cast, which would turn a larger count negative.
  if (count > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(overflowed(name));
  }
  return DatomValue::long_value(static_cast<std::int64_t>(count));
}

ValueOutcome substring(std::string_view name, Args args) {
  // The size tests guard the indexing after them, so a missing argument ends as a type error.
  if (!first_is_str(args) || args.size() < 2 || !is_non_negative_long(args[1]) ||
      (args.size() > 2 && !is_non_negative_long(args[2]))) {
    return std::unexpected(not_applicable(name, args));
  }
  const std::string_view text = args[0].as_str();
  const auto start = static_cast<std::uint64_t>(args[1].as_long());
  // Without an end argument the largest number stands in, so the search below runs to the end of
  // the text.
  const std::uint64_t end = args.size() > 2 ? static_cast<std::uint64_t>(args[2].as_long())
                                            : std::numeric_limits<std::uint64_t>::max();
  // Also keeps the unsigned end - start below from wrapping around.
  if (end <= start) return DatomValue::str(std::string_view{});
  const std::size_t from = code_point_offset(text, start);
  // Searches from the start onwards, so the result is a byte length and not an offset into text.
  // For "aßbc" from 1 to 3, from is 1 and two code points of "ßbc" take 3 bytes, giving "ßb". A
  // start past the end makes from the text's size, and the result is empty.
  const std::size_t to = code_point_offset(text.substr(from), end - start);
  return DatomValue::str(text.substr(from, to));
}

ValueOutcome change_case(std::string_view name, bool upper, Args args) {
  if (!first_is_str(args)) return std::unexpected(not_applicable(name, args));
  const std::string_view text = args[0].as_str();
  // The case mapper measures its input in 32 bits.
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return std::unexpected(not_applicable(name, args));
  }
  std::string out;
  // Only a first guess, as full mappings can change the byte length; the sink appends to out,
  // which grows as needed.
  out.reserve(text.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  const icu::StringPiece piece(text.data(), static_cast<std::int32_t>(text.size()));
  // The root locale ("") gives the language-independent full mappings (ß to SS, final sigma),
  // whatever locale the process runs under.
  if (upper) {
    icu::CaseMap::utf8ToUpper("", 0, piece, sink, nullptr, status);
  } else {
    icu::CaseMap::utf8ToLower("", 0, piece, sink, nullptr, status);
  }
  // ICU reports failure through status alone, so out must not be used before this check.
  if (U_FAILURE(status)) return std::unexpected(not_applicable(name, args));
  return DatomValue::str(out);
}

TestOutcome text_test(std::string_view name, TextTest test, Args args) {
  if (args.size() < 2 || !args[0].is(DatomKind::Str) || !args[1].is(DatomKind::Str)) {
    return std::unexpected(not_applicable(name, args));
  }
  const std::string_view text = args[0].as_str();
  const std::string_view part = args[1].as_str();
  // Comparing bytes is enough because well-formed UTF-8 matches only at code point borders. An
  // empty part passes all three tests.
  switch (test) {
    case TextTest::StartsWith:
      return text.starts_with(part);
    case TextTest::EndsWith:
      return text.ends_with(part);
    case TextTest::Includes:
      return text.find(part) != std::string_view::npos;
  }
  return false;
}

}  // namespace tavoro::query::builtins
