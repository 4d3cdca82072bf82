#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "tavoro/store/segment_cache/memory_tier.hpp"

namespace tavoro::store {
namespace {

SegmentBytes bytes_of(std::size_t n) {
  return std::make_shared<const std::vector<std::uint8_t>>(n, std::uint8_t{7});
}

TEST(MemoryTier, EvictsLeastRecentlyUsedWithinTheByteBudget) {
  MemoryTier tier(100);
  EXPECT_TRUE(tier.insert("a", bytes_of(40)));
  EXPECT_TRUE(tier.insert("b", bytes_of(40)));
  ASSERT_NE(tier.get("a"), nullptr);  // a is now the most recent; b the oldest
  EXPECT_TRUE(tier.insert("c", bytes_of(40)));
  EXPECT_NE(tier.get("a"), nullptr);
  EXPECT_EQ(tier.get("b"), nullptr);
  EXPECT_NE(tier.get("c"), nullptr);
  EXPECT_EQ(tier.bytes_used(), 80u);
  EXPECT_EQ(tier.entries(), 2u);
}

TEST(MemoryTier, HandsOutTheStoredBytesWithoutCopying) {
  MemoryTier tier(10);
  SegmentBytes stored = bytes_of(10);
  tier.insert("a", stored);
  EXPECT_EQ(tier.get("a").get(), stored.get());
}

TEST(MemoryTier, BudgetLimits) {
  MemoryTier disabled(0);
  EXPECT_FALSE(disabled.insert("a", bytes_of(0)));
  EXPECT_EQ(disabled.get("a"), nullptr);

  MemoryTier tier(100);
  tier.insert("a", bytes_of(60));
  EXPECT_FALSE(tier.insert("big", bytes_of(101)));  // too long alone: nothing stored or pushed out
  EXPECT_NE(tier.get("a"), nullptr);
  EXPECT_TRUE(tier.insert("exact", bytes_of(100)));  // exactly the budget pushes out the rest
  EXPECT_EQ(tier.get("a"), nullptr);
  EXPECT_EQ(tier.bytes_used(), 100u);
}

TEST(MemoryTier, ReplacingAnIdCountsItsBytesOnce) {
  MemoryTier tier(100);
  tier.insert("a", bytes_of(30));
  tier.insert("a", bytes_of(50));
  EXPECT_EQ(tier.bytes_used(), 50u);
  EXPECT_EQ(tier.entries(), 1u);
  EXPECT_TRUE(tier.remove("a"));
  EXPECT_FALSE(tier.remove("a"));
  EXPECT_EQ(tier.bytes_used(), 0u);
}

}  // namespace
}  // namespace tavoro::store
