/*
 * Pins down how a view selector is stored: a small kind number plus one unsigned 64-bit word that
 * holds either a plain value or a signed instant. A table checks the stored form, and the checks
 * after it cover reading instants back and comparing selectors.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "tavoro/client/view_selector.hpp"

namespace tavoro::client {
namespace {

TEST(ViewSelector, KindsAndValues) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    ViewSelector view;
    std::uint8_t kind;
    std::uint64_t value;
    bool instant;
  };
  // Instants are stored as their two's complement bits: -1 becomes 2^64 - 1 and the smallest int64
  // becomes 2^63. as_of(~0) and as_of_instant(-1) therefore hold the same word, and only the kinds
  // 1 and 4 tell them apart.
  const Case cases[] = {
      {ViewSelector::current(), 0, 0, false},
      {ViewSelector::as_of(0), 1, 0, false},
      {ViewSelector::as_of(~0ULL), 1, ~0ULL, false},
      {ViewSelector::since(42), 2, 42, false},
      {ViewSelector::history(), 3, 0, false},
      {ViewSelector::as_of_instant(1'700'000'000'000), 4, 1'700'000'000'000, true},
      {ViewSelector::as_of_instant(-1), 4, ~0ULL, true},
      {ViewSelector::since_instant(kMin), 5, 0x8000'0000'0000'0000ULL, true},
      {ViewSelector::since_instant(-86'400'000), 5, static_cast<std::uint64_t>(-86'400'000LL),
       true},
  };
  for (const auto& c : cases) {
    // The cast makes the trace print a number; a uint8_t would print as a character.
    SCOPED_TRACE(static_cast<int>(c.kind));
    EXPECT_EQ(static_cast<std::uint8_t>(c.view.kind), c.kind);
    EXPECT_EQ(c.view.value, c.value);
    EXPECT_EQ(c.view.is_instant(), c.instant);
  }
  // Negative instants come back unchanged from their two's complement word.
  EXPECT_EQ(ViewSelector::as_of_instant(-1).instant_millis(), -1);
  EXPECT_EQ(ViewSelector::since_instant(kMin).instant_millis(), kMin);
  // A default-constructed selector means the current view.
  EXPECT_EQ(ViewSelector{}, ViewSelector::current());
  // The same value under another kind is another view.
  EXPECT_NE(ViewSelector::as_of(5), ViewSelector::since(5));
}

}  // namespace
}  // namespace tavoro::client
