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

// Slots far from 0 whose words lie close together, arriving highest first: the set must refuse
// the same repeats while its bitmap grows down, and after a slot far below turns it sparse.
TEST(SlotTableTest, OneSlotTuplesFarFromZeroGrowDownward) {
  for (const std::uint64_t base : {std::uint64_t{1} << 30, std::uint64_t{64} * 6000 + 5}) {
    SlotTable table;
    const auto add = [&table](std::uint64_t slot) { return table.insert(SlotTuple(&slot, 1)); };
    for (std::uint64_t k = 300; k-- > 0;)
      ASSERT_TRUE(add(base + 3 * k)) << base << " " << k;
    for (std::uint64_t k = 0; k < 900; ++k)
      ASSERT_EQ(add(base + k), k % 3 != 0) << base << " " << k;
    EXPECT_TRUE(add(base - 64 * 5000));
    EXPECT_FALSE(add(base + 300));
    EXPECT_FALSE(add(base - 64 * 5000));
    ASSERT_EQ(table.size(), 901u);
    EXPECT_EQ(table.tuple(0)[0], base + 3 * 299);
    EXPECT_EQ(table.tuple(299)[0], base);
    EXPECT_EQ(table.tuple(900)[0], base - 64 * 5000);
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

// A column added as a whole must end as the same set, in the same order, as the same tuples
// inserted one by one: repeats in the column, a slot that turns the bitmap sparse part way
// through, an indexed table, and a table fed from itself.
TEST(SlotTableTest, ColumnInsertMatchesInsertingEachTuple) {
  SlotTable source;
  const std::uint64_t far = std::uint64_t{1} << 40;
  const std::uint64_t rows[][2] = {{0, 3}, {1, 5}, {2, 3}, {3, 700}, {4, far}, {5, 5}, {6, 9}};
  for (const auto& row : rows)
    ASSERT_TRUE(source.insert(row));
  const auto one_by_one = [&](SlotTable& table, std::size_t begin, std::size_t end) {
    std::size_t added = 0;
    for (std::size_t t = begin; t < end; ++t)
      added += table.insert(source.tuple(t).subspan(1, 1)) ? 1 : 0;
    return added;
  };
  // Tables to add to: empty, dense, and sparse with enough tuples to be indexed.
  for (const std::uint64_t step : {std::uint64_t{0}, std::uint64_t{64}, std::uint64_t{1} << 20}) {
    for (std::size_t begin = 0; begin < 3; ++begin) {
      SlotTable bulk;
      SlotTable single;
      for (std::uint64_t k = 0; step != 0 && k < 40; ++k) {
        const std::uint64_t slot = 9 + k * step;
        bulk.insert(SlotTuple(&slot, 1));
        single.insert(SlotTuple(&slot, 1));
      }
      ASSERT_EQ(bulk.insert_column(source, 1, begin, source.size()),
                one_by_one(single, begin, source.size()));
      ASSERT_EQ(bulk.size(), single.size());
      for (std::size_t t = 0; t < bulk.size(); ++t)
        ASSERT_EQ(bulk.tuple(t)[0], single.tuple(t)[0]) << step << " " << begin << " " << t;
      EXPECT_EQ(bulk.insert_column(bulk, 0, 0, bulk.size()), 0u);
      EXPECT_EQ(bulk.insert_column(source, 1, 0, 0), 0u);
    }
  }
  EXPECT_THROW(source.insert_column(source, 0, 0, 1), std::logic_error);
}

}  // namespace
}  // namespace tavoro::query
