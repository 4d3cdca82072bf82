/*
 * Pins the exact text value_to_str gives for a table of typed values, then checks how
 * compare_values orders numbers and which protection class it reports when an operand is sealed.
 */
#include "tavoro/query/builtins/value_to_str.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tavoro/query/builtins/compare_values.hpp"
#include "typed_values.hpp"

namespace tavoro::query {
namespace {

using namespace testing;  // NOLINT: the short value builders

TEST(ValueToStr, EveryVariant) {
  // Doubles are expected in plain decimal notation without an exponent, so 1.5e-7 becomes
  // 0.00000015. Negative zero keeps its sign, and a whole number such as 1.0 has no point.
  const struct {
    DatomValue value;
    const char* text;
  } cases[] = {
      {B(true), "true"},
      {B(false), "false"},
      {L(-5), "-5"},
      {L(kMinLong), "-9223372036854775808"},
      {I(1700000000000), "1700000000000"},
      {D(1.0), "1"},
      {D(0.1), "0.1"},
      {D(-2.5), "-2.5"},
      {D(123.456), "123.456"},
      {D(1e21), "1000000000000000000000"},
      {D(1.5e-7), "0.00000015"},
      {D(12345678.9), "12345678.9"},
      {D(-0.0), "-0"},
      {D(0.0), "0"},
      {D(std::numeric_limits<double>::quiet_NaN()), "NaN"},
      {D(INFINITY), "inf"},
      {D(-INFINITY), "-inf"},
      {U(1, 0xab), "000000000000000100000000000000ab"},
      {U(0, 0), "00000000000000000000000000000000"},
      {K(12), ":kw12"},
      {S("h\xc3\xa9llo"), "h\xc3\xa9llo"},
      {X("\x0a\xff"), "[0a, ff]"},
      {X(""), "[]"},
      {R(UINT64_MAX), "18446744073709551615"},
      {Sealed(9), "#tavoro/redacted"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(value_to_str(c.value), c.text) << core::datom_value_debug_string(c.value);
  // The smallest subnormal still prints positionally: 323 zeros after the point, then 5.
  const std::string tiny = value_to_str(D(5e-324));
  EXPECT_EQ(tiny, "0." + std::string(323, '0') + "5");
}

TEST(CompareValues, SealedOperandNamesItsClass) {
  // With both sides sealed the left operand's class is reported, so swapping the arguments would
  // change the expected error from 4 to 9.
  EXPECT_EQ(compare_values(Sealed(4), Sealed(9)).error(),
            QueryEngineError::protection_unreadable(4));
  EXPECT_EQ(compare_values(S("a"), Sealed(9)).error(), QueryEngineError::protection_unreadable(9));
  EXPECT_EQ(compare_values(L(1), D(1.0)).value(), std::strong_ordering::equal);
  // Beyond 2^53 an integer compares with a double by its nearest double.
  EXPECT_EQ(compare_values(L((1ll << 53) + 1), D(9007199254740992.0)).value(),
            std::strong_ordering::equal);
  // Two longs compare exactly. 2^53 + 1 lies halfway between two doubles and rounds to the even
  // one, 2^53, hence the equality above, while here the difference of one still counts.
  EXPECT_EQ(compare_values(L((1ll << 53) + 1), L(1ll << 53)).value(),
            std::strong_ordering::greater);
}

}  // namespace
}  // namespace tavoro::query
