#include "tavoro/query/exec/tuple_table.hpp"

#include <cstdint>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

namespace tavoro::query {
namespace {

using core::DatomValue;

// Adds (Long i, Str "s<i mod 7>") for i in [from, to); answers how many were new.
std::size_t add_range(TupleTable& table, std::int64_t from, std::int64_t to) {
  std::size_t added = 0;
  for (std::int64_t i = from; i < to; ++i) {
    const DatomValue a = DatomValue::long_value(i);
    const DatomValue b = DatomValue::str("s" + std::to_string(i % 7));
    const DatomValue* view[] = {&a, &b};
    if (table.insert(TupleView(view))) ++added;
  }
  return added;
}

// Enough tuples to fill the growing blocks and several full ones, so that values written early
// must stay in place while later blocks and the index grow.
TEST(TupleTableTest, KeepsInsertionOrderAndRefusesRepeatsAcrossBlocks) {
  TupleTable table;
  constexpr std::int64_t kCount = 20000;
  EXPECT_EQ(add_range(table, 0, kCount), std::size_t{kCount});
  const DatomValue* first = table.tuple(0).data();
  EXPECT_EQ(add_range(table, kCount / 2, kCount + 10), 10u);
  EXPECT_EQ(table.tuple(0).data(), first);
  ASSERT_EQ(table.size(), std::size_t{kCount + 10});
  EXPECT_EQ(table.width(), 2u);
  for (std::int64_t i = 0; i < kCount + 10; ++i) {
    const auto tuple = table.tuple(static_cast<std::size_t>(i));
    ASSERT_EQ(tuple[0], DatomValue::long_value(i));
    ASSERT_EQ(tuple[1].as_str(), "s" + std::to_string(i % 7));
  }
}

TEST(TupleTableTest, EqualityIsStrictAndWidthIsFixed) {
  TupleTable table;
  const DatomValue long5 = DatomValue::long_value(5);
  const DatomValue ref5 = DatomValue::ref(core::EntityId{5});
  const DatomValue* as_long[] = {&long5};
  const DatomValue* as_ref[] = {&ref5};
  EXPECT_TRUE(table.insert(TupleView(as_long)));
  EXPECT_FALSE(table.contains(TupleView(as_ref)));
  EXPECT_TRUE(table.insert(TupleView(as_ref)));
  EXPECT_TRUE(table.contains(TupleView(as_long)));
  const DatomValue* wider[] = {&long5, &ref5};
  EXPECT_FALSE(table.contains(TupleView(wider)));
  EXPECT_THROW(table.insert(TupleView(wider)), std::logic_error);

  TupleTable empty_tuples;
  EXPECT_TRUE(empty_tuples.insert(TupleView()));
  EXPECT_FALSE(empty_tuples.insert(TupleView()));
  EXPECT_EQ(empty_tuples.size(), 1u);
}

}  // namespace
}  // namespace tavoro::query
