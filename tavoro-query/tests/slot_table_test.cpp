#include "tavoro/query/exec/slot_table.hpp"

#include <cstdint>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

namespace tavoro::query {
namespace {

// Past the unindexed start and through several index growths: order kept, repeats refused.
TEST(SlotTableTest, KeepsInsertionOrderAndRefusesRepeatsWhileGrowing) {
  SlotTable table;
  constexpr std::uint64_t kCount = 5000;
  for (std::uint64_t i = 0; i < kCount; ++i) {
    const std::uint64_t tuple[] = {i % 97, i};
    ASSERT_TRUE(table.insert(tuple));
  }
  for (std::uint64_t i = 0; i < kCount; i += 7) {
    const std::uint64_t tuple[] = {i % 97, i};
    ASSERT_FALSE(table.insert(tuple));
  }
  ASSERT_EQ(table.size(), kCount);
  EXPECT_EQ(table.width(), 2u);
  for (std::uint64_t i = 0; i < kCount; ++i) {
    ASSERT_EQ(table.tuple(i)[0], i % 97);
    ASSERT_EQ(table.tuple(i)[1], i);
  }
}

TEST(SlotTableTest, WidthIsFixedAndEmptyTuplesCountOnce) {
  SlotTable table;
  const std::uint64_t one[] = {5};
  const std::uint64_t two[] = {5, 6};
  EXPECT_TRUE(table.insert(one));
  EXPECT_THROW(table.insert(two), std::logic_error);

  SlotTable empty_tuples;
  EXPECT_TRUE(empty_tuples.insert(SlotTuple()));
  EXPECT_FALSE(empty_tuples.insert(SlotTuple()));
  EXPECT_EQ(empty_tuples.size(), 1u);
  EXPECT_EQ(empty_tuples.width(), 0u);
}

}  // namespace
}  // namespace tavoro::query
