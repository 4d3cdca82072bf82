#include "tavoro/core/secure_random.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

namespace tavoro::core {
namespace {

TEST(SecureRandom, FillsTheWholeBufferAndDiffersBetweenCalls) {
  std::array<std::uint8_t, 64> a{};
  std::array<std::uint8_t, 64> b{};
  ASSERT_TRUE(fill_random_bytes(a).has_value());
  ASSERT_TRUE(fill_random_bytes(b).has_value());
  EXPECT_NE(a, b);
  // A tail of 16 zero bytes would mean the buffer was only partly filled (or a 2^-128 accident).
  const auto tail = std::span(a).last(16);
  EXPECT_TRUE(std::any_of(tail.begin(), tail.end(), [](std::uint8_t x) { return x != 0; }));
}

}  // namespace
}  // namespace tavoro::core
