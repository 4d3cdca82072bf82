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

// One-slot tuples start in a bitmap; a slot far beyond the others hands them to the index, and
// both must refuse the same repeats.
TEST(SlotTableTest, OneSlotTuplesKeepTheirSetWhenTheyTurnSparse) {
  SlotTable table;
  const auto add = [&table](std::uint64_t slot) { return table.insert(SlotTuple(&slot, 1)); };
  for (std::uint64_t slot = 0; slot < 1000; slot += 2)
    ASSERT_TRUE(add(slot));
  EXPECT_FALSE(add(998));
  EXPECT_TRUE(add(std::uint64_t{1} << 40));
  for (std::uint64_t slot = 0; slot < 1000; ++slot)
    ASSERT_EQ(add(slot), slot % 2 == 1) << slot;
  EXPECT_FALSE(add(std::uint64_t{1} << 40));
  ASSERT_EQ(table.size(), 1001u);
  EXPECT_EQ(table.tuple(500)[0], std::uint64_t{1} << 40);
  EXPECT_EQ(table.tuple(501)[0], 1u);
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
