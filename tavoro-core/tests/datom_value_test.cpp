/*
 * Covers the values a datom can hold, together with entity ids and value type codes. The central
 * rule is that one total order spans every kind of value and that equality agrees with it, which
 * fixed edge cases and random pairs both check. The remaining tests cover buffer sharing between
 * copies, accessors used on the wrong kind, and the exact debug text.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "random_datom_values.hpp"
#include "tavoro/core/datom.hpp"
#include "tavoro/core/datom_value.hpp"

namespace tavoro::core {
namespace {

// Negating this flips its sign bit and leaves it a NaN, which gives the order test a value at each
// end of the doubles.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

DatomValue sealed(std::uint64_t cls, std::uint32_t epoch, ValueType vtype, std::string body) {
  return DatomValue::sealed(Sealed{EntityId{cls}, epoch, vtype, SharedBytes(body)});
}

TEST(EntityId, PartitionsAndTransactionEntities) {
  const EntityId tx = EntityId::tx_entity(5);
  // Transaction entities start at 2^42, and the transaction number is the offset from there: 5
  // gives 4398046511109.
  EXPECT_EQ(tx.value, (std::uint64_t{1} << 42) + 5);
  EXPECT_EQ(tx.partition(), EntityId::kTxPartition);
  EXPECT_EQ(tx.tx_t(), 5u);
  // The first id of the user partition, so its sequence is 0.
  const EntityId first_user{8796093022208};  // 2^43
  EXPECT_EQ(first_user.partition(), EntityId::kUserPartition);
  EXPECT_EQ(first_user.sequence(), 0u);
  EXPECT_EQ(fmt::format("{}", EntityId{42}), "42");
}

TEST(ValueType, CodesAndNames) {
  EXPECT_EQ(value_type_from_code(8), ValueType::Ref);
  // 8 is accepted and 9 is not. An unknown code gives an empty optional rather than an invalid
  // enumerator.
  EXPECT_EQ(value_type_from_code(9), std::nullopt);
  EXPECT_EQ(value_type_from_code(255), std::nullopt);
  EXPECT_EQ(value_type_name(ValueType::Str), "Str");
  EXPECT_EQ(value_type_db_name(ValueType::Bool), "boolean");
  EXPECT_EQ(value_type_from_db_name("string"), ValueType::Str);
  // The lookup is case sensitive.
  EXPECT_EQ(value_type_from_db_name("String"), std::nullopt);
}

// Each row: a < b strictly.
TEST(DatomValue, OrderEdgeCases) {
  // The kind decides before the content, so long 5 sorts before double 1.0. Doubles run from
  // negative NaN through -inf, -0.0, 0.0 and inf to positive NaN. UUIDs compare the first word,
  // then the second. Strings compare as unsigned bytes, so 0x7f precedes 0xc3. Sealed values
  // compare class, epoch, value type and then body: a body of 0xff at epoch 1 still sorts before
  // an empty body at epoch 2.
  const struct {
    DatomValue a, b;
  } rows[] = {
      {DatomValue::long_value(5), DatomValue::instant(5)},
      {DatomValue::long_value(5), DatomValue::double_value(1.0)},
      {DatomValue::long_value(-1), DatomValue::long_value(0)},
      {DatomValue::boolean(false), DatomValue::boolean(true)},
      {DatomValue::keyword(3), DatomValue::keyword(7)},
      {DatomValue::double_value(-0.0), DatomValue::double_value(0.0)},
      {DatomValue::double_value(-kNaN), DatomValue::double_value(-kInf)},
      {DatomValue::double_value(kInf), DatomValue::double_value(kNaN)},
      {DatomValue::uuid({1, 0xfe}), DatomValue::uuid({1, 0xff})},
      {DatomValue::uuid({1, ~0ull}), DatomValue::uuid({2, 0})},
      {DatomValue::str("ab"), DatomValue::bytes("ab")},
      {DatomValue::str("a"), DatomValue::str("ab")},
      {DatomValue::str("\x7f"), DatomValue::str("\xc3\xa9")},
      {DatomValue::ref(EntityId{1}), DatomValue::ref(EntityId{~0ull})},
      {DatomValue::ref(EntityId{~0ull}), sealed(0, 0, ValueType::Bool, "")},
      {sealed(9, 1, ValueType::Long, "\xff"), sealed(9, 1, ValueType::Str, "")},
      {sealed(9, 1, ValueType::Str, "\xff"), sealed(9, 2, ValueType::Bool, "")},
      {sealed(9, 7, ValueType::Str, "\xff"), sealed(10, 0, ValueType::Bool, "")},
      {sealed(9, 1, ValueType::Str, "a"), sealed(9, 1, ValueType::Str, "b")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(datom_value_debug_string(row.a) + " < " + datom_value_debug_string(row.b));
    EXPECT_EQ(datom_value_cmp(row.a, row.b), std::strong_ordering::less);
    // Checked in both directions, since a comparison that always answered "less" would pass the
    // line above.
    EXPECT_EQ(datom_value_cmp(row.b, row.a), std::strong_ordering::greater);
    EXPECT_TRUE(datom_value_lt(row.a, row.b));
    EXPECT_FALSE(datom_value_eq(row.a, row.b));
  }
}

TEST(DatomValue, EqualityIsBitwiseForDoublesAndByteWiseForBuffers) {
  // The == operator on doubles would give the opposite answer here and on the next line. Comparing
  // bits is what lets equality agree with the total order.
  EXPECT_TRUE(datom_value_eq(DatomValue::double_value(kNaN), DatomValue::double_value(kNaN)));
  EXPECT_FALSE(datom_value_eq(DatomValue::double_value(-0.0), DatomValue::double_value(0.0)));
  // Separate buffers with the same bytes, and one buffer shared by a copy.
  const DatomValue s = DatomValue::str("text");
  EXPECT_TRUE(datom_value_eq(s, DatomValue::str("text")));
  const DatomValue copy = s;
  // Copying a value takes another handle on the same buffer and does not duplicate the bytes.
  EXPECT_TRUE(copy.shared_bytes().same_buffer(s.shared_bytes()));
  EXPECT_EQ(datom_value_cmp(copy, s), std::strong_ordering::equal);
  // The kind is part of equality, even when both contents are empty.
  EXPECT_FALSE(datom_value_eq(DatomValue::str(""), DatomValue::bytes("")));
  EXPECT_TRUE(datom_value_eq(sealed(9, 1, ValueType::Str, "x"), sealed(9, 1, ValueType::Str, "x")));
}

TEST(DatomValue, SealedRoundTripsItsFields) {
  // The largest class id and epoch use every bit of their fields, so narrowing or overlap in the
  // packed form would show.
  const Sealed s = sealed(~0ull, 0xffffffff, ValueType::Ref, "body").as_sealed();
  EXPECT_EQ(s.class_id.value, ~0ull);
  EXPECT_EQ(s.epoch, 0xffffffffu);
  EXPECT_EQ(s.vtype, ValueType::Ref);
  EXPECT_EQ(s.body.view(), "body");
}

TEST(DatomValue, WrongAccessorIsABrokenInvariant) {
  EXPECT_THROW((void)DatomValue::long_value(1).as_str(), std::logic_error);
  // Strings and byte strings both carry a buffer, yet each accessor accepts only its own kind.
  EXPECT_THROW((void)DatomValue::str("x").as_bytes(), std::logic_error);
}

// Equality and order agree, and the order is antisymmetric, over random values.
TEST(DatomValue, EqualityAgreesWithOrder) {
  test_support::RandomDatomValues gen(7);
  for (int i = 0; i < 20000; ++i) {
    const DatomValue a = gen.next();
    const DatomValue b = gen.next();
    const auto ab = datom_value_cmp(a, b);
    EXPECT_EQ(ab == 0, datom_value_eq(a, b));
    // Comparing 0 with an ordering reverses it: if ab is less, the left side is greater, which is
    // what swapping the arguments must give.
    EXPECT_EQ(0 <=> ab, datom_value_cmp(b, a));
    // Two random values are seldom equal, so this makes sure that the equal case is met in every
    // round.
    EXPECT_TRUE(datom_value_eq(a, a));
  }
}

TEST(DatomValue, DebugForms) {
  // A UUID prints as one 128-bit decimal number with the first word on top, so {1, 0} is 2^64. A
  // whole double keeps its ".0", and byte strings print as lists of unsigned numbers.
  const struct {
    DatomValue value;
    std::string text;
  } rows[] = {
      {DatomValue::boolean(true), "Bool(true)"},
      {DatomValue::long_value(-1), "Long(-1)"},
      {DatomValue::instant(5), "Instant(5)"},
      {DatomValue::double_value(1.5), "Double(TotalF64(1.5))"},
      {DatomValue::double_value(1.0), "Double(TotalF64(1.0))"},
      {DatomValue::double_value(-kInf), "Double(TotalF64(-inf))"},
      {DatomValue::uuid({~0ull, ~0ull}), "Uuid(340282366920938463463374607431768211455)"},
      {DatomValue::uuid({1, 0}), "Uuid(18446744073709551616)"},
      {DatomValue::uuid({0, 0}), "Uuid(0)"},
      {DatomValue::keyword(12), "Keyword(12)"},
      {DatomValue::str("a\"\n"), "Str(\"a\\\"\\n\")"},
      {DatomValue::bytes(std::string("\x01\x02\xff", 3)), "Bytes([1, 2, 255])"},
      {DatomValue::bytes(""), "Bytes([])"},
      {DatomValue::ref(EntityId{5}), "Ref(EntityId(5))"},
      {sealed(9, 1, ValueType::Str, "\x01\x02"),
       "Sealed(Sealed { class: EntityId(9), epoch: 1, vtype: Str, body: [1, 2] })"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(datom_value_debug_string(row.value), row.text);

  std::string run;
  const std::vector<DatomValue> values = {DatomValue::long_value(1), DatomValue::str("a")};
  debug_datom_values(values, run);
  EXPECT_EQ(run, "[Long(1), Str(\"a\")]");

  // Transaction 3 appears in the text as its entity id, 2^42 + 3 = 4398046511107.
  const Datom d{EntityId{1}, EntityId{10}, DatomValue::long_value(1), EntityId::tx_entity(3), true};
  EXPECT_EQ(datom_debug_string(d),
            "Datom { e: EntityId(1), a: EntityId(10), v: Long(1), tx: EntityId(4398046511107), "
            "added: true }");
}

}  // namespace
}  // namespace tavoro::core
