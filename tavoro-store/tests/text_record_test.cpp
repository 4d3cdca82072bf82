/*
 * Checks the two text helpers of the record format against tables of input: LineReader through
 * all_lines, which drains it into a vector, and parse_decimal directly at the limits of its
 * integer types.
 */
#include "text_record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace tavoro::store {
namespace {

// Copies each line into its own string so the result can be compared with a plain vector.
std::vector<std::string> all_lines(std::string_view text) {
  std::vector<std::string> out;
  LineReader lines(text);
  while (const auto line = lines.next())
    out.emplace_back(*line);
  return out;
}

TEST(LineReaderTest, SplitsAtLfAndDropsOneCrBeforeIt) {
  using Lines = std::vector<std::string>;
  // An LF ends a line and does not start another: "a\n" is one line and "\n" is one empty line,
  // while empty text has none.
  const struct {
    std::string_view text;
    Lines expected;
  } cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\n\n", {"a", ""}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\r\r\n", {"a\r"}},
      {"a\rb\n", {"a\rb"}},
      {"a\r", {"a\r"}},  // a CR not followed by LF is text
      {" a \n\tb", {" a ", "\tb"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(all_lines(c.text), c.expected) << c.text;
}

TEST(ParseDecimalTest, UnsignedAndSigned) {
  EXPECT_EQ(parse_decimal<std::uint64_t>("12"), 12u);
  EXPECT_EQ(parse_decimal<std::uint64_t>("+12"), 12u);
  EXPECT_EQ(parse_decimal<std::uint64_t>("0012"), 12u);
  // The largest and smallest values must parse; one step beyond them must be refused below.
  EXPECT_EQ(parse_decimal<std::uint64_t>("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(parse_decimal<std::uint32_t>("4294967295"), UINT32_MAX);
  EXPECT_EQ(parse_decimal<std::int64_t>("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(parse_decimal<std::int64_t>("+9223372036854775807"), INT64_MAX);
  EXPECT_EQ(parse_decimal<std::int64_t>("-0"), 0);

  // Nothing is trimmed, one sign at most is taken, and an unsigned type refuses a minus even for
  // "-0", which the signed type reads as 0.
  for (const std::string_view bad : {"", "+", "-", "++1", "+-1", " 1", "1 ", "1\r", "0x1", "1e3",
                                     "1.0", "-1", "-0", "18446744073709551616", "\xd9\xa1"}) {
    EXPECT_EQ(parse_decimal<std::uint64_t>(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(parse_decimal<std::uint32_t>("4294967296"), std::nullopt);
  for (const std::string_view bad :
       {"--1", "-+1", "+-1", "- 1", "9223372036854775808", "-9223372036854775809"}) {
    EXPECT_EQ(parse_decimal<std::int64_t>(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace tavoro::store
