/*
 * Checks how a group of typed values is folded into one answer, how such values are sorted, and
 * when an aggregate fed one value at a time may stand in for the gathered one. Answers are
 * compared as text: outcome turns a result or an error into one string, so a table row fixes the
 * kind of a value as well as its size. The running aggregate is held against apply_aggregate
 * itself, so its table needs no written answers. The sort tests call sort_values directly and look
 * at the list it leaves behind, after a failure as well as after success.
 */
#include "tavoro/query/aggregate/aggregate.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "aggregate/running_aggregate.hpp"
#include "tavoro/query/aggregate/value_sort.hpp"
#include "typed_values.hpp"

namespace tavoro::query {
namespace {

using namespace testing;  // NOLINT: the short value builders

// Scalar(Long(1)), Vector([Long(1), Long(2)]), Set([...]), or the error's message.
std::string outcome(const char* name, std::optional<std::int64_t> count,
                    const std::vector<DatomValue>& values) {
  const auto result = apply_aggregate(name, count, values);
  // A failure returns before a wrapper is written, so the expected text of an error row is the
  // bare message.
  if (!result.has_value()) return result.error().message();
  std::string out;
  if (const auto* scalar = std::get_if<AggregateResult::Scalar>(&result->node)) {
    out = "Scalar(";
    // The debug text keeps the value's kind, which lets a row tell Long(2) from
    // Double(TotalF64(2.0)).
    core::debug_datom_value(scalar->value, out);
  } else if (const auto* vector = std::get_if<AggregateResult::Vector>(&result->node)) {
    out = "Vector(";
    core::debug_datom_values(vector->values, out);
  } else {
    out = "Set(";
    // std::get throws when the node holds something other than a Set, so an alternative not
    // handled above ends the test with an exception instead of being printed as a Set.
    core::debug_datom_values(std::get<AggregateResult::Set>(result->node).values, out);
  }
  return out + ")";
}

// Marks a call without a count, (min ?x) as against (min 2 ?x). The presence of a count picks the
// form, and some names have one form only: sum takes no count, sample needs one.
constexpr std::nullopt_t kPlain = std::nullopt;
// The text Sealed(9) prints as when it passes through an aggregate unread. The epoch and body must
// agree with what that builder puts in.
const std::string kSealedDebug =
    "Sealed(Sealed { class: EntityId(9), epoch: 1, vtype: Str, body: [120, 121] })";
// The error for an aggregate that would have to look inside a sealed value. It names the first
// sealed value of the group: 1, Sealed(9), Sealed(4) reports class 9, not 4.
const std::string kUnreadable = "protection class 9 is not readable without its key";

// The rows also fix the order of the checks. A sealed value is reported ahead of an incomparable
// pair, as in max of "a", 1 and Sealed(9). It is reported ahead of an unknown form too: sum with a
// count of 3 is unreadable over Sealed(9) but an unknown aggregate over a plain 1.
TEST(ApplyAggregate, Table) {
  const struct {
    const char* name;
    // With a count, duplicates collapse and the answer is ascending, for max too: over 5, 1, 5, 3
    // the distinct values are 1, 3, 5, so min 2 gives [1, 3] and max 2 gives [3, 5]. A count
    // beyond the group's size gives what there is, 0 gives an empty vector, and -1 is an arity
    // error.
    std::optional<std::int64_t> count;
    // The order of the values matters where two compare equal: max of 2 and 2.0 answers the 2 that
    // came first. A median of an even number of values takes the lower middle one, 2 out of 1, 2,
    // 3, 4, so that it need not average values that may not be numbers.
    std::vector<DatomValue> values;
    // For 1, 2, 3, 4 the mean is 2.5 and the squared distances 2.25, 0.25, 0.25, 2.25 add up to 5;
    // divided by 4 that is 1.25, where dividing by 3 would give 1.67. The average of two greatest
    // longs comes out as a double, so avg does not share the overflow error of sum.
    std::string expected;
  } cases[] = {
      // Empty groups.
      {"count", kPlain, {}, "Scalar(Long(0))"},
      {"count-distinct", kPlain, {}, "Scalar(Long(0))"},
      {"sum", kPlain, {}, "Scalar(Long(0))"},
      {"distinct", kPlain, {}, "Set([])"},
      {"min", 2, {}, "Vector([])"},
      {"sample", 2, {}, "Vector([])"},
      {"avg", kPlain, {}, "type error: avg of no values"},
      {"median", kPlain, {}, "type error: median of no values"},
      {"min", kPlain, {}, "type error: min of no values"},
      {"max", kPlain, {}, "type error: max of no values"},
      {"stddev", kPlain, {}, "type error: stddev of no values"},
      {"variance", kPlain, {}, "type error: variance of no values"},
      // Sums keep integers and doubles apart.
      {"sum", kPlain, {L(1), D(2.5), L(3)}, "Scalar(Double(TotalF64(6.5)))"},
      {"sum", kPlain, {L(1), L(2)}, "Scalar(Long(3))"},
      {"sum", kPlain, {L(kMaxLong), D(0.5), L(1)}, "type error: sum overflowed"},
      {"sum", kPlain, {L(kMinLong), L(-1)}, "type error: sum overflowed"},
      {"sum", kPlain, {L(1), S("a")}, "type error: sum requires numbers"},
      {"sum", kPlain, {I(1)}, "type error: sum requires numbers"},
      {"avg", kPlain, {L(1), L(2)}, "Scalar(Double(TotalF64(1.5)))"},
      {"avg", kPlain, {D(-0.0)}, "Scalar(Double(TotalF64(-0.0)))"},
      {"avg", kPlain, {L(kMaxLong), L(kMaxLong)}, "Scalar(Double(TotalF64(9.223372036854776e18)))"},
      {"avg", kPlain, {L(1), R(2)}, "type error: aggregate requires numbers"},
      // Population variance, not the sample one.
      {"variance", kPlain, {L(1), L(2), L(3), L(4)}, "Scalar(Double(TotalF64(1.25)))"},
      {"stddev", kPlain, {L(1), L(2), L(3), L(4)}, "Scalar(Double(TotalF64(1.118033988749895)))"},
      {"variance", kPlain, {D(5.0)}, "Scalar(Double(TotalF64(0.0)))"},
      {"stddev", kPlain, {L(1), I(2)}, "type error: aggregate requires numbers"},
      // Medians and extremes return one of the values, with its own kind.
      {"median", kPlain, {L(1), L(2), L(3), L(4)}, "Scalar(Long(2))"},
      {"median", kPlain, {S("b"), S("a"), S("c")}, "Scalar(Str(\"b\"))"},
      {"median", kPlain, {D(2.0), L(3), L(1)}, "Scalar(Double(TotalF64(2.0)))"},
      {"median", kPlain, {L(1), S("a")}, "type error: cannot compare Long(1) with Str(\"a\")"},
      {"max", kPlain, {L(2), D(2.0)}, "Scalar(Long(2))"},
      {"min", kPlain, {L(3), I(1), L(2)}, "Scalar(Instant(1))"},
      {"min", kPlain, {L(1), S("a")}, "type error: cannot compare Str(\"a\") with Long(1)"},
      // Distinct values are exact: 1 and 1.0 differ, and equal-comparing ones keep their order.
      {"distinct", kPlain, {L(1), D(1.0), L(1)}, "Set([Long(1), Double(TotalF64(1.0))])"},
      {"count-distinct", kPlain, {L(1), D(1.0), L(1)}, "Scalar(Long(2))"},
      {"distinct", kPlain, {D(2.0), L(1), L(2)}, "Set([Long(1), Double(TotalF64(2.0)), Long(2)])"},
      {"distinct",
       kPlain,
       {D(0.0), D(-0.0)},
       "Set([Double(TotalF64(-0.0)), Double(TotalF64(0.0))])"},
      {"distinct", kPlain, {L(1), S("a")}, "type error: cannot compare Long(1) with Str(\"a\")"},
      {"count", kPlain, {L(1), S("a")}, "Scalar(Long(2))"},
      // The count forms.
      {"max", 2, {L(5), L(1), L(5), L(3)}, "Vector([Long(3), Long(5)])"},
      {"min", 2, {L(5), L(1), L(5), L(3)}, "Vector([Long(1), Long(3)])"},
      {"sample", 2, {L(5), L(1), L(5), L(3)}, "Vector([Long(1), Long(3)])"},
      {"max", 10, {L(5), L(1)}, "Vector([Long(1), Long(5)])"},
      {"min", 0, {L(5)}, "Vector([])"},
      {"min", -1, {L(5)}, "arity error: (min n ?x) requires a positive count"},
      {"sample", 1, {L(1), S("a")}, "type error: cannot compare Long(1) with Str(\"a\")"},
      // Sealed values.
      {"count", kPlain, {L(1), Sealed(9)}, "Scalar(Long(2))"},
      {"sum", kPlain, {L(1), Sealed(9), Sealed(4)}, kUnreadable},
      {"max", kPlain, {S("a"), L(1), Sealed(9)}, kUnreadable},
      {"min", 2, {Sealed(9)}, kUnreadable},
      {"sum", 3, {Sealed(9)}, kUnreadable},
      {"sample", 2, {Sealed(9), L(1), S("a")}, "Vector([Long(1), Str(\"a\")])"},
      {"sample", 3, {Sealed(9), L(1)}, "Vector([Long(1), " + kSealedDebug + "])"},
      {"distinct", kPlain, {Sealed(9), L(1), Sealed(9)}, "Set([Long(1), " + kSealedDebug + "])"},
      // Unknown names and names in the form they do not take.
      {"foo", kPlain, {}, "unsupported: unknown aggregate (foo \u2026)"},
      {"sum", 3, {L(1)}, "unsupported: unknown aggregate (sum \u2026)"},
      {"avg", 2, {}, "unsupported: unknown aggregate (avg \u2026)"},
      {"count", 1, {}, "unsupported: unknown aggregate (count \u2026)"},
      {"sample", kPlain, {L(1)}, "unsupported: unknown aggregate (sample \u2026)"},
      {"Count", kPlain, {}, "unsupported: unknown aggregate (Count \u2026)"},
  };
  for (const auto& c : cases) {
    // Rows have no names and many share an aggregate, so the failure message rebuilds the call
    // with its count and values.
    std::string call = c.name;
    if (c.count.has_value()) call += " " + std::to_string(*c.count);
    core::debug_datom_values(c.values, call);
    EXPECT_EQ(outcome(c.name, c.count, c.values), c.expected) << call;
  }
}

// Neighbours are what the error names: 2 and "a" cannot be compared either, but 1 and "a" stand
// side by side and are reported, in list order.
TEST(SortValues, FailsOnTheFirstIncomparablePairAndLeavesTheListAlone) {
  std::vector<DatomValue> values = {L(2), L(1), S("a"), B(true)};
  // sort_values works in place, so a copy is needed to show that a failed call has not already
  // moved 1 ahead of 2.
  const auto before = values;
  EXPECT_EQ(sort_values(values).error().message(),
            "type error: cannot compare Long(1) with Str(\"a\")");
  EXPECT_EQ(values, before);
}

TEST(SortValues, OrdersByValueAcrossKindsAndKeepsTiesInOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // 3 and 3.0 compare equal, so they must come out in the order they went in, the Long first.
  std::vector<DatomValue> numbers = {D(nan), L(3), I(1), D(-0.0), L(0), R(2), D(3.0), D(-nan)};
  ASSERT_TRUE(sort_values(numbers).has_value());
  // Both NaNs print as NaN, so the text below could not show that they had changed places; the
  // sign bit does.
  EXPECT_TRUE(std::signbit(numbers.front().as_double().value));  // the negative NaN first
  std::string text;
  core::debug_datom_values(numbers, text);
  EXPECT_EQ(text,
            "[Double(TotalF64(NaN)), Double(TotalF64(-0.0)), Long(0), Instant(1), "
            "Ref(EntityId(2)), Long(3), Double(TotalF64(3.0)), Double(TotalF64(NaN))]");

  std::vector<DatomValue> texts = {S("b"), S("ab"), S("a"), S("")};
  ASSERT_TRUE(sort_values(texts).has_value());
  EXPECT_EQ(texts, (std::vector<DatomValue>{S(""), S("a"), S("ab"), S("b")}));

  // With a sealed value the total order of typed values applies: kinds first.
  std::vector<DatomValue> mixed = {Sealed(9), S("a"), D(0.5), L(1)};
  // The same "a" and 1 would fail without the sealed value, as the test above shows. Ordering by
  // kind also puts 1 ahead of 0.5, since Long comes before Double whatever the numbers are.
  ASSERT_TRUE(sort_values(mixed).has_value());
  EXPECT_EQ(mixed, (std::vector<DatomValue>{L(1), D(0.5), S("a"), Sealed(9)}));
}

// The Long 2^53 + 1 rounds to the Double 2^53 and so equals it, and the Long 2^53 equals that
// Double as well, yet the two Longs differ. Handing such a comparison to std::sort would be
// undefined behaviour.
TEST(SortValues, StaysAPermutationWhenTheComparisonIsNotTransitive) {
  // Around 2^53 a Long equals the nearest Double while differing from its neighbour Long, so the
  // comparison is no strict weak order; the sort must still end with every value kept.
  std::vector<DatomValue> values;
  // A fixed seed gives the same 500 values on each run, and unsigned arithmetic wraps by
  // definition.
  std::uint32_t state = 42;
  for (int i = 0; i < 500; ++i) {
    state = state * 1664525u + 1013904223u;
    // The top three bits give 0 to 7, so the offset runs from -4 to 3 and the values straddle
    // 2^53.
    const std::int64_t offset = static_cast<std::int64_t>(state >> 29) - 4;
    if ((state & 0x100) != 0) {
      values.push_back(L((std::int64_t{1} << 53) + offset));
    } else {
      // Above 2^53 doubles lie two apart, so odd offsets round: 2^53 + 1 becomes 2^53 and 2^53 + 3
      // becomes 2^53 + 4.
      values.push_back(D(static_cast<double>((std::int64_t{1} << 53) + offset)));
    }
  }
  auto sorted = values;
  ASSERT_TRUE(sort_values(sorted).has_value());
  // Putting both lists into one total order makes equality mean the same values, each as many
  // times. The order sort_values chose is deliberately not compared.
  std::ranges::sort(values, core::datom_value_lt);
  std::ranges::sort(sorted, core::datom_value_lt);
  EXPECT_EQ(sorted, values);
}

// A running aggregate either takes every value of a group and answers what apply_aggregate
// answers for them in any order, or refuses one, leaving the group to be gathered.
TEST(RunningAggregate, AnswersAsApplyAggregateOrRefuses) {
  const struct {
    const char* name;
    std::vector<DatomValue> values;
    // For sum this depends on the positive and the negative values apart. In kMaxLong, -3,
    // kMinLong + 3 the positives total kMaxLong and the negatives kMinLong, both in range, so no
    // order can overflow. In kMaxLong, -1, 1 the positives total kMaxLong + 1, so adding them
    // first would.
    bool takes_all;
  } cases[] = {
      {"count", {L(1), S("a"), Sealed(9)}, true},
      {"max", {L(3), L(-7), L(3), L(9)}, true},
      {"min", {S("b"), S("a"), S("c")}, true},
      {"max", {K(4), K(2)}, true},
      {"min", {R(5), R(2)}, true},
      {"sum", {L(kMaxLong), L(-3), L(kMinLong + 3)}, true},
      {"sum", {L(kMinLong)}, true},
      // Two of the least long: their magnitudes add up to 2^64.
      {"sum", {L(kMinLong), L(kMinLong)}, false},
      {"sum", {L(kMinLong), L(kMinLong), L(-5)}, false},
      // Equal values of two kinds: which one wins depends on the order.
      {"max", {L(2), D(2.0)}, false},
      // Values that cannot be compared, or that the aggregate refuses.
      {"min", {L(1), S("a")}, false},
      {"max", {Sealed(9)}, false},
      {"min", {D(1.0), D(2.0)}, false},
      {"max", {R(std::uint64_t{1} << 63), R(1)}, false},
      {"sum", {L(1), D(2.5)}, false},
      // Some order of adding overflows, though this one would not.
      {"sum", {L(kMaxLong), L(-1), L(1)}, false},
      {"sum", {L(kMinLong), L(-1)}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto running = RunningAggregate::of(c.name, std::nullopt);
    ASSERT_TRUE(running.has_value());
    // all_of stops at the first refusal, so later values are not offered to an aggregate that has
    // already refused one.
    const bool took_all =
        std::ranges::all_of(c.values, [&](const DatomValue& v) { return running->add(v); });
    EXPECT_EQ(took_all, c.takes_all);
    // A refused group has no running answer to compare, and apply_aggregate may itself fail on it,
    // as for min of 1 and "a".
    if (!took_all) continue;
    const auto expected = apply_aggregate(c.name, std::nullopt, c.values);
    ASSERT_TRUE(expected.has_value());
    EXPECT_EQ(running->result(), *expected);
  }
  // These names have no running form, so the caller gets an empty optional and must gather the
  // group. The count form below does the same, although plain max can run.
  for (const char* name : {"avg", "median", "count-distinct", "distinct", "sample"})
    EXPECT_FALSE(RunningAggregate::of(name, std::nullopt).has_value()) << name;
  EXPECT_FALSE(RunningAggregate::of("max", 2).has_value());
}

}  // namespace
}  // namespace tavoro::query
