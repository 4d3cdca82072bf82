#include "driver/edn_sort.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "edn_reader.hpp"

namespace tavoro::query {
namespace {

using core::EdnValue;
using testing::edn;

// `inner` wrapped in `depth` vectors.
std::string nested(int depth, const std::string& inner) {
  return std::string(static_cast<std::size_t>(depth), '[') + inner +
         std::string(static_cast<std::size_t>(depth), ']');
}

// A vector of `n` equal maps followed by `last`: runs that agree far beyond their first tokens.
std::string long_vector(int n, const std::string& last) {
  std::string text = "[";
  for (int i = 0; i < n; ++i)
    text += "{:k \"same\" :n 7} ";
  return text + last + "]";
}

// Where a value keeps its contents, which tells apart equal values read separately.
const void* identity(const EdnValue& value) {
  if (value.is(core::EdnKind::Str)) return value.as_str().data();
  if (value.is(core::EdnKind::Map)) return value.entries().data();
  if (value.is_sequence()) return value.items().data();
  return nullptr;
}

std::vector<std::string> mixed_values() {
  return {"nil",
          "false",
          "true",
          "-3",
          "5",
          "-0.5",
          "2.5",
          "\"b\"",
          "\"a\"",
          "\"ab\"",
          "sym",
          ":a",
          ":x/a",
          ":b",
          "[]",
          "[1 2]",
          "[1 2 3]",
          "[1 \"a\"]",
          "(1 2)",
          "#{1 2}",
          "{}",
          "{:a 1}",
          "{:a 1 :b 2}",
          "{:a 2}",
          "#t 1",
          "#t [1]",
          "#s 0",
          "#t #u 1",
          nested(40, "1"),
          nested(40, "2"),
          nested(40, "[1]"),
          nested(39, "1"),
          long_vector(10, "1"),
          long_vector(10, "2"),
          long_vector(10, "\"z\""),
          long_vector(11, "1"),
          long_vector(10, "1")};
}

// Sorts shuffles of `values` and compares with std::stable_sort by edn_value_cmp.
void expect_sorted_stably(std::vector<EdnValue> values) {
  std::mt19937 shuffle_seed(7);
  for (int round = 0; round < 5; ++round) {
    std::ranges::shuffle(values, shuffle_seed);
    std::vector<EdnValue> expected = values;
    std::ranges::stable_sort(expected, [](const EdnValue& a, const EdnValue& b) {
      return core::edn_value_cmp(a, b) < 0;
    });
    std::vector<EdnValue> sorted = values;
    stable_sort_edn(sorted);
    ASSERT_EQ(sorted.size(), expected.size());
    for (std::size_t i = 0; i < sorted.size(); ++i) {
      ASSERT_TRUE(core::edn_value_cmp(sorted[i], expected[i]) == 0)
          << "position " << i << " round " << round;
      EXPECT_EQ(identity(sorted[i]), identity(expected[i])) << "position " << i;
    }
  }
}

// Values that all begin alike, as the rows of a pull do, differing right after the shared
// tokens, far beyond them, or ending where they end.
std::vector<std::string> shared_prefix_values() {
  return {"[{:f [{:age 3 :name \"b\"}]}]",
          "[{:f [{:age 3 :name \"a\"}]}]",
          "[{:f [{:age 1 :name \"z\"}]}]",
          "[{:f [{:age 3}]}]",
          "[{:f [{:age \"3\"}]}]",
          "[{:f [{:age 2 :name \"a\"} {:age 1}]}]",
          "[{:f [{}]}]",
          "[{:f [{:age " + long_vector(10, "1") + "}]}]",
          "[{:f [{:age " + long_vector(10, "2") + "}]}]"};
}

// The sort agrees with a stable sort by edn_value_cmp, from several starting orders; equal
// values (built apart, so told apart by address) keep their order.
TEST(EdnSortTest, OrdersAsEdnComparisonStably) {
  // The last set agrees through every token kept, so only the values themselves decide.
  const std::vector<std::string> cut_alike = {long_vector(10, "2"), long_vector(10, "1"),
                                              long_vector(11, "1")};
  // Rows that differ in more places than a sort key holds, with equal tokens between them.
  std::vector<std::string> several_places = {"[1 0 1 0 1 0 1 0 1 0]"};
  for (int bits = 0; bits < 32; ++bits) {
    std::string text = "[";
    for (int place = 0; place < 5; ++place)
      text += std::to_string(1 + ((bits * 7 >> place) & 1)) + " 0 ";
    several_places.push_back(text + "]");
  }
  for (const auto& texts : {mixed_values(), shared_prefix_values(), cut_alike, several_places}) {
    std::vector<EdnValue> values;
    for (const std::string& text : texts) {
      values.push_back(edn(text));
      values.push_back(edn(text));
    }
    expect_sorted_stably(values);
  }
}

}  // namespace
}  // namespace tavoro::query
