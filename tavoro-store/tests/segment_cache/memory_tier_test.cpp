/*
 * Drives a MemoryTier on its own, with no disk behind it, through inserts, lookups and removals of
 * buffers sized against a small byte budget, then checks which entries survive and what the byte
 * and entry totals say.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tavoro/store/segment_cache/memory_tier.hpp"

namespace tavoro::store {
namespace {

BlobId id(char digit) {
  return *parse_blob_id(std::string(64, digit));
}

SegmentBytes bytes_of(std::size_t n) {
  return std::make_shared<const std::vector<std::uint8_t>>(n, std::uint8_t{7});
}

TEST(MemoryTier, EvictsLeastRecentlyUsedWithinTheByteBudget) {
  MemoryTier tier(100);
  EXPECT_TRUE(tier.insert(id('a'), bytes_of(40)));
  EXPECT_TRUE(tier.insert(id('b'), bytes_of(40)));
  ASSERT_NE(tier.get(id('a')), nullptr);  // a is now the most recent; b the oldest
  // Another 40 bytes would make 120 of 100, so one entry has to go; the lookup above moved that
  // from a to b.
  EXPECT_TRUE(tier.insert(id('c'), bytes_of(40)));
  EXPECT_NE(tier.get(id('a')), nullptr);
  EXPECT_EQ(tier.get(id('b')), nullptr);
  EXPECT_NE(tier.get(id('c')), nullptr);
  EXPECT_EQ(tier.bytes_used(), 80u);
  EXPECT_EQ(tier.entries(), 2u);
}

TEST(MemoryTier, HandsOutTheStoredBytesWithoutCopying) {
  MemoryTier tier(10);
  SegmentBytes stored = bytes_of(10);
  tier.insert(id('a'), stored);
  EXPECT_EQ(tier.get(id('a')).get(), stored.get());
}

TEST(MemoryTier, BudgetLimits) {
  MemoryTier disabled(0);
  // Zero bytes would fit into a budget of zero, so this refusal shows that a zero budget turns the
  // tier off altogether.
  EXPECT_FALSE(disabled.insert(id('a'), bytes_of(0)));
  EXPECT_EQ(disabled.get(id('a')), nullptr);

  MemoryTier tier(100);
  tier.insert(id('a'), bytes_of(60));
  EXPECT_FALSE(
      tier.insert(id('d'), bytes_of(101)));  // too long alone: nothing stored or pushed out
  EXPECT_NE(tier.get(id('a')), nullptr);
  EXPECT_TRUE(tier.insert(id('e'), bytes_of(100)));  // exactly the budget pushes out the rest
  EXPECT_EQ(tier.get(id('a')), nullptr);
  EXPECT_EQ(tier.bytes_used(), 100u);
}

TEST(MemoryTier, ReplacingAnIdCountsItsBytesOnce) {
  MemoryTier tier(100);
  tier.insert(id('a'), bytes_of(30));
  // The old 30 bytes leave the total as the new 50 enter it; otherwise it would read 80.
  tier.insert(id('a'), bytes_of(50));
  EXPECT_EQ(tier.bytes_used(), 50u);
  EXPECT_EQ(tier.entries(), 1u);
  EXPECT_TRUE(tier.remove(id('a')));
  EXPECT_FALSE(tier.remove(id('a')));
  EXPECT_EQ(tier.bytes_used(), 0u);
}

}  // namespace
}  // namespace tavoro::store
