/*
 * Checks the byte form of datom values, in which plain byte comparison gives the order of the
 * values. Fixed tables pin exact bytes and exact errors. decode_sortable reports how many bytes it
 * used, so a form can sit at the front of a longer input. A randomized test then encodes generated
 * values, decodes them again and compares nearby forms with datom_value_cmp.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "random_datom_values.hpp"
#include "tavoro/core/sortable.hpp"

namespace tavoro::core {
namespace {

using Kind = SortableError::Kind;

// The result may hold zero bytes, which a string built from a plain C literal would lose from the
// first zero on.
std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list)
    out += static_cast<char>(b);
  return out;
}

// After the tag byte, longs are big-endian with the sign bit flipped, so -1 (7f ff ..) sorts just
// below 0 (80 00 ..). Doubles flip the sign bit when positive, taking 1.0 from 3f f0 to bf f0, and
// invert the whole word when negative. Strings and byte values end in 00 00, and a zero byte
// inside them becomes 00 ff.
TEST(Sortable, GoldenForms) {
  const struct {
    DatomValue value;
    std::string form;
  } rows[] = {
      {DatomValue::long_value(-1), bytes({0x20, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})},
      {DatomValue::long_value(0), bytes({0x20, 0x80, 0, 0, 0, 0, 0, 0, 0})},
      {DatomValue::instant(1), bytes({0x40, 0x80, 0, 0, 0, 0, 0, 0, 1})},
      {DatomValue::boolean(true), bytes({0x10, 1})},
      {DatomValue::double_value(1.0), bytes({0x30, 0xbf, 0xf0, 0, 0, 0, 0, 0, 0})},
      {DatomValue::double_value(-0.0),
       bytes({0x30, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})},
      {DatomValue::uuid({0x0102, 0x03}),
       bytes({0x50, 0, 0, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 0, 0, 0, 3})},
      {DatomValue::keyword(7), bytes({0x60, 0, 0, 0, 0, 0, 0, 0, 7})},
      {DatomValue::str("a"), bytes({0x70, 0x61, 0, 0})},
      {DatomValue::str(std::string(1, '\0')), bytes({0x70, 0, 0xff, 0, 0})},
      {DatomValue::str(""), bytes({0x70, 0, 0})},
      {DatomValue::bytes(std::string("\xff\0", 2)), bytes({0x80, 0xff, 0, 0xff, 0, 0})},
      {DatomValue::ref(EntityId{0x0a0b}), bytes({0x90, 0, 0, 0, 0, 0, 0, 0x0a, 0x0b})},
      {DatomValue::sealed(Sealed{EntityId{9}, 0x01020304, ValueType::Str, SharedBytes("x")}),
       bytes({0xa0, 0, 0, 0, 0, 0, 0, 0, 9, 1, 2, 3, 4, 6, 'x', 0, 0})},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(datom_value_debug_string(row.value));
    EXPECT_EQ(encode_sortable_bytes(row.value), row.form);
    // The added text shows that decoding stops at the end of the form: used must not count those
    // four bytes.
    auto decoded = decode_sortable(row.form + "tail");
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    EXPECT_EQ(decoded->used, row.form.size());
    EXPECT_EQ(decoded->value, row.value);
  }
}

// Input that ends early gives two different errors: 70 61 has no zero byte and is truncated, while
// 80 61 00 stops after a zero with no second byte and is an invalid escape.
TEST(Sortable, MalformedForms) {
  const struct {
    std::string input;
    SortableError error;
    std::string message;
  } rows[] = {
      {"", {Kind::Truncated}, "truncated sortable value"},
      {bytes({0x15}), {Kind::UnknownTag, 0x15}, "unknown value tag 0x15"},
      {bytes({0x00}), {Kind::UnknownTag, 0x00}, "unknown value tag 0x0"},
      {bytes({0x61, 0x61, 0, 0}), {Kind::UnknownTag, 0x61}, "unknown value tag 0x61"},
      {bytes({0x10}), {Kind::Truncated}, "truncated sortable value"},
      {bytes({0x20, 0, 0, 0, 0, 0, 0, 0}), {Kind::Truncated}, "truncated sortable value"},
      {bytes({0x50, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
       {Kind::Truncated},
       "truncated sortable value"},
      {bytes({0x70, 0x61}), {Kind::Truncated}, "truncated sortable value"},
      {bytes({0x70}), {Kind::Truncated}, "truncated sortable value"},
      {bytes({0x70, 0x61, 0x00, 0x01}), {Kind::InvalidEscape}, "invalid escaped bytes"},
      {bytes({0x80, 0x61, 0x00}), {Kind::InvalidEscape}, "invalid escaped bytes"},
      {bytes({0x70, 0xc3, 0, 0}), {Kind::InvalidUtf8}, "invalid UTF-8 string"},
      {bytes({0x70, 0xed, 0xa0, 0x80, 0, 0}), {Kind::InvalidUtf8}, "invalid UTF-8 string"},
      {bytes({0x70, 0xc0, 0xaf, 0, 0}), {Kind::InvalidUtf8}, "invalid UTF-8 string"},
      {bytes({0xa0, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 1}),
       {Kind::Truncated},
       "truncated sortable value"},
      {bytes({0xa0, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 1, 9, 0, 0}),
       {Kind::UnknownValueType, 9},
       "unknown value type tag 0x9"},
      {bytes({0xa0, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 1, 6}),
       {Kind::Truncated},
       "truncated sortable value"},
      {bytes({0xa0, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 1, 6, 0, 2}),
       {Kind::InvalidEscape},
       "invalid escaped bytes"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.input));
    auto decoded = decode_sortable(row.input);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(), row.error);
    EXPECT_EQ(display_sortable_error(decoded.error()), row.message);
  }
  // decode_sortable accepts bytes after a form, as the golden rows show, so this message is
  // checked on an error built by hand.
  EXPECT_EQ(SortableError{Kind::TrailingBytes}.message(), "trailing bytes after sortable value");
}

TEST(Sortable, AnyNonZeroBoolByteIsTrue) {
  auto decoded = decode_sortable(bytes({0x10, 0x7e}));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->value, DatomValue::boolean(true));
}

// The defining property: byte order of the forms is the order of the values, and every form
// decodes back to its value.
TEST(Sortable, ByteOrderIsValueOrder) {
  test_support::RandomDatomValues gen(11);
  std::vector<DatomValue> values;
  for (int i = 0; i < 3000; ++i)
    values.push_back(gen.next());
  std::vector<std::string> forms;
  for (const auto& v : values) {
    forms.push_back(encode_sortable_bytes(v));
    auto decoded = decode_sortable(forms.back());
    ASSERT_TRUE(decoded.has_value()) << datom_value_debug_string(v);
    EXPECT_EQ(decoded->used, forms.back().size());
    EXPECT_TRUE(datom_value_eq(decoded->value, v)) << datom_value_debug_string(v);
  }
  for (std::size_t i = 0; i + 1 < values.size(); ++i) {
    // Each form meets at most the next 39, which is about 116,000 pairs instead of almost 4.5
    // million for 3000 values.
    for (std::size_t j = i + 1; j < std::min(values.size(), i + 40); ++j) {
      SCOPED_TRACE(datom_value_debug_string(values[i]) + " vs " +
                   datom_value_debug_string(values[j]));
      // std::string compares its characters as unsigned bytes, so 80 sorts above 7f even where
      // char is signed. The comparison with 0 turns the int result into an ordering that can be
      // matched with datom_value_cmp.
      ASSERT_EQ(forms[i].compare(forms[j]) <=> 0, datom_value_cmp(values[i], values[j]));
    }
  }
}

}  // namespace
}  // namespace tavoro::core
