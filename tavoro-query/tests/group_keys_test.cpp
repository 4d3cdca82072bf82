// The tables a grouped projection tells its keys apart with.
#include "driver/group_keys.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <utility>

namespace tavoro::query {
namespace {

using core::DatomKind;
using detail::SlotIds;

// Many more values than lines, met in random order: a value is either known by the id kept for
// it last or unknown, never taken for another (one slot under two kinds is two values), and is
// known right after it is kept.
TEST(SlotIds, NeverAnswersAnotherValuesId) {
  std::mt19937_64 rng(15);
  SlotIds ids;
  std::map<std::pair<DatomKind, std::uint64_t>, std::uint32_t> kept;
  std::size_t known = 0;
  for (std::uint32_t round = 0; round < 20000; ++round) {
    const DatomKind kind = rng() % 2 == 0 ? DatomKind::Long : DatomKind::Ref;
    const std::uint64_t word = rng() % 1500;
    const std::uint32_t found = ids.find(kind, word);
    const auto it = kept.find({kind, word});
    if (found != SlotIds::kUnknown) {
      ASSERT_NE(it, kept.end());
      ASSERT_EQ(found, it->second);
      ++known;
      continue;
    }
    ASSERT_EQ(ids.keep(kind, word, round), round);
    kept[{kind, word}] = round;
    ASSERT_EQ(ids.find(kind, word), round);
  }
  EXPECT_GT(known, 0u);
  ids.clear();
  for (const auto& [value, id] : kept)
    EXPECT_EQ(ids.find(value.first, value.second), SlotIds::kUnknown);
}

}  // namespace
}  // namespace tavoro::query
