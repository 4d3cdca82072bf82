/*
 * Checks the compact binary form of EDN values and the byte reader and writer beneath it. Fixed
 * tables pin encoded bytes, the normal form that decoding gives to maps and sets, and the error
 * for malformed input. Further tests cover the nesting limit, which binds the decoder but not the
 * encoder, and the table of texts that lets a repeated text be written as a number. That table
 * grows in reading order, so values of one payload must be decoded in sequence with the same
 * reader and table. A seeded generator closes with round trips of random values.
 */
#include "tavoro/core/wire_codec.hpp"

#include <bit>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "deep_values.hpp"

namespace tavoro::core {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Taking ints lets numbers and character literals mix in one list. A value above 0xff would be cut
// to its low eight bits, whereas a braced Bytes list rejects such a constant at compile time.
Bytes bytes_of(std::initializer_list<int> list) {
  Bytes out;
  for (int b : list)
    out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Zero times gives an empty result, which the frame slot test relies on at depth 0.
Bytes repeat(const Bytes& part, std::size_t times) {
  Bytes out;
  for (std::size_t i = 0; i < times; ++i)
    out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Readable failure output without depending on the text printer.
std::string hex(const Bytes& bytes) {
  std::string out;
  for (std::uint8_t b : bytes)
    out += fmt::format("{:02x} ", b);
  return out;
}

EdnValue kw(std::string_view text) {
  return EdnValue::keyword(parse_keyword(text));
}
EdnValue lng(std::int64_t n) {
  return EdnValue::long_value(n);
}
EdnValue vec(std::vector<EdnValue> items) {
  return EdnValue::vector(std::move(items));
}

// The streamed text is evaluated only when the check fails, so the two extra encodings cost
// nothing in a passing run.
void expect_same(const EdnValue& actual, const EdnValue& expected) {
  EXPECT_TRUE(edn_eq(actual, expected))
      << "actual   " << hex(encode_wire(actual)) << "\nexpected " << hex(encode_wire(expected));
}

TEST(WireCodec, GoldenVectors) {
  const Bytes zeros7(7, 0x00);
  const Bytes ones7(7, 0xff);
  struct Case {
    EdnValue value;
    Bytes bytes;
  };
  // Longs are zigzag varints: -1 becomes 1, 1 becomes 2, and 64 becomes 128, written 80 01.
  // Doubles are eight bytes with the sign bit flipped, or with the whole word inverted when
  // negative. A text starts with a reference: 0 introduces a new text with its length and bytes,
  // and n stands for the n-th text introduced so far. In the vector row the first "a" is 00 01 61,
  // and the second string and the keyword are then just 01.
  const std::vector<Case> cases = {
      {EdnValue::nil(), {0x00}},
      {EdnValue::boolean(true), {0x10, 0x01}},
      {EdnValue::boolean(false), {0x10, 0x00}},
      {lng(-1), {0x20, 0x01}},
      {lng(1), {0x20, 0x02}},
      {lng(64), {0x20, 0x80, 0x01}},
      {lng(std::numeric_limits<std::int64_t>::max()),
       bytes_of({0x20, 0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})},
      {lng(std::numeric_limits<std::int64_t>::min()),
       bytes_of({0x20, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})},
      {EdnValue::double_value(0.0), concat({{0x30, 0x80}, zeros7})},
      {EdnValue::double_value(-0.0), concat({{0x30, 0x7f}, ones7})},
      {EdnValue::double_value(1.0), bytes_of({0x30, 0xbf, 0xf0, 0, 0, 0, 0, 0, 0})},
      // The keyword reuses the text of the string.
      {vec({EdnValue::str("a"), EdnValue::str("a"), kw("a")}),
       bytes_of({0xa1, 0x03, 0x71, 0x00, 0x01, 0x61, 0x71, 0x01, 0x61, 0x01})},
      {kw("db/ident"), bytes_of({0x61, 0x00, 0x08, 'd', 'b', '/', 'i', 'd', 'e', 'n', 't'})},
      {EdnValue::symbol("?x"), bytes_of({0xa5, 0x00, 0x02, '?', 'x'})},
      {EdnValue::tagged("inst", lng(12)),
       bytes_of({0xa4, 0x00, 0x04, 'i', 'n', 's', 't', 0x20, 0x18})},
      // A tag text and a string share the table.
      {EdnValue::tagged("x", EdnValue::tagged("x", EdnValue::str("x"))),
       bytes_of({0xa4, 0x00, 0x01, 'x', 0xa4, 0x01, 0x71, 0x01})},
      {EdnValue::list({}), {0xa0, 0x00}},
      {EdnValue::map({{kw("a"), lng(1)}}),
       bytes_of({0xa2, 0x01, 0x61, 0x00, 0x01, 'a', 0x20, 0x02})},
      {EdnValue::set({lng(1), lng(2)}), bytes_of({0xa3, 0x02, 0x20, 0x02, 0x20, 0x04})},
      {EdnValue::str("é"), bytes_of({0x71, 0x00, 0x02, 0xc3, 0xa9})},
  };
  for (const Case& c : cases) {
    const Bytes encoded = encode_wire(c.value);
    EXPECT_EQ(hex(encoded), hex(c.bytes));
    // Decoding starts from the table's bytes, not from the encoder's output, so matching mistakes
    // in the encoder and the decoder cannot cancel out.
    auto decoded = decode_wire(c.bytes);
    ASSERT_TRUE(decoded.has_value()) << hex(c.bytes) << decoded.error().message();
    expect_same(*decoded, c.value);
  }
}

TEST(WireCodec, DecodeNormalisesMapsAndSets) {
  struct Case {
    Bytes bytes;
    EdnValue expected;
  };
  const Bytes a = {0x61, 0x00, 0x01, 'a'};
  const Bytes b = {0x61, 0x00, 0x01, 'b'};
  // Refers to text number 1, so it means "a" only in a payload where a is the first text
  // introduced. The three-entry map below meets this: a is text 1, b is text 2, and the third key
  // points back to text 1.
  const Bytes a_again = {0x61, 0x01};
  const std::vector<Case> cases = {
      {concat({{0xa2, 0x02}, b, {0x20, 0x02}, a, {0x20, 0x04}}),
       EdnValue::map({{kw("a"), lng(2)}, {kw("b"), lng(1)}})},
      // Equal keys are all kept, in input order.
      {concat({{0xa2, 0x03}, a, {0x20, 0x02}, b, {0x20, 0x04}, a_again, {0x20, 0x00}}),
       EdnValue::map({{kw("a"), lng(1)}, {kw("a"), lng(0)}, {kw("b"), lng(2)}})},
      {bytes_of({0xa3, 0x03, 0x20, 0x04, 0x20, 0x02, 0x20, 0x04}), EdnValue::set({lng(1), lng(2)})},
      // -0.0 and +0.0 are different members; the NaN duplicates collapse.
      {concat({{0xa3, 0x04, 0x30, 0x80},
               Bytes(7, 0),
               {0x30, 0x7f},
               Bytes(7, 0xff),
               {0x30, 0xff, 0xf8},
               Bytes(6, 0),
               {0x30, 0xff, 0xf8},
               Bytes(6, 0)}),
       EdnValue::set({EdnValue::double_value(-0.0), EdnValue::double_value(0.0),
                      EdnValue::double_value(std::numeric_limits<double>::quiet_NaN())})},
      {bytes_of({0x10, 0x07}), EdnValue::boolean(true)},
  };
  for (const Case& c : cases) {
    auto decoded = decode_wire(c.bytes);
    ASSERT_TRUE(decoded.has_value()) << hex(c.bytes) << decoded.error().message();
    expect_same(*decoded, c.expected);
  }
}

// The innermost nil is a scalar and adds no level, so the argument is exactly the number of nested
// collections.
Bytes nested_vectors(std::size_t levels) {
  return concat({repeat({0xa1, 0x01}, levels), {0x00}});
}

TEST(WireCodec, MalformedInputs) {
  struct Case {
    Bytes bytes;
    std::string message;
  };
  const std::string truncated = "truncated wire payload";
  const std::string utf8 = "invalid UTF-8 string";
  const std::string too_deep = "wire nesting deeper than 512 levels";
  // A reference must point at a text already introduced: after the single text "a", reference 2 is
  // invalid. A varint fails as out of range when its tenth byte still asks for another one, as ten
  // bytes of 80 do. In the last row one tagged value and 511 lists use up the 512 levels, so the
  // map inside them is refused although it is empty.
  const std::vector<Case> cases = {
      {{}, truncated},
      {{0x10}, truncated},
      {{0x20, 0x80}, truncated},
      {concat({{0x30}, Bytes(7, 0)}), truncated},
      {{0x71, 0x00, 0x02, 'a'}, truncated},
      {{0x71, 0x00}, truncated},
      {{0xa1, 0x02, 0x00}, truncated},
      {{0xa2, 0x01, 0x00}, truncated},
      {{0xa4, 0x00, 0x01, 'x'}, truncated},
      // A forged count of 2^64 - 1 elements fails on the missing elements, not on allocation.
      {bytes_of({0xa1, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01, 0x00}),
       truncated},
      // An inner collection that announces more than the input can still hold, yet completes:
      // the error is the one met reading on in order, not an early truncation.
      {{0xa1, 0x03, 0xa1, 0x04, 0x00, 0x00, 0x00, 0x00, 0x07}, "unknown wire tag 0x7"},
      {{0xa1, 0x03, 0xa2, 0x02, 0x00, 0x00, 0x00, 0x00, 0x07}, "unknown wire tag 0x7"},
      {{0xa1, 0x03, 0xa1, 0x04, 0x00, 0x00, 0x00, 0x00}, truncated},
      // The same inside a tagged value, and a forged map count too large to double.
      {{0xa1, 0x02, 0xa4, 0x00, 0x01, 't', 0xa1, 0x03, 0x00, 0x00, 0x07}, "unknown wire tag 0x7"},
      {bytes_of({0xa2, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01, 0x00}),
       truncated},
      {{0x07}, "unknown wire tag 0x7"},
      {{0xff}, "unknown wire tag 0xff"},
      {{0xa1, 0x01, 0x62}, "unknown wire tag 0x62"},
      {{0x71, 0x05}, "invalid intern reference 5"},
      {{0xa1, 0x02, 0x71, 0x00, 0x01, 'a', 0x61, 0x02}, "invalid intern reference 2"},
      {{0x71, 0x00, 0x01, 0xff}, utf8},
      {{0x71, 0x00, 0x02, 0xc0, 0x80}, utf8},              // overlong NUL
      {{0x71, 0x00, 0x03, 0xed, 0xa0, 0x80}, utf8},        // surrogate
      {{0x71, 0x00, 0x04, 0xf4, 0x90, 0x80, 0x80}, utf8},  // beyond U+10FFFF
      {{0x71, 0x00, 0x02, 0xc3, 'a'}, utf8},               // missing continuation
      {{0x61, 0x00, 0x01, 0x80}, utf8},
      {{0xa4, 0x00, 0x01, 0xfe, 0x00}, utf8},
      {concat({{0x20}, Bytes(10, 0x80), {0x01}}), "wire length out of range"},
      {concat({{0x71, 0x00}, Bytes(10, 0xff), {0x00}}), "wire length out of range"},
      {{0x00, 0x00}, "trailing bytes after wire payload"},
      {{0xa1, 0x00, 0xa1}, "trailing bytes after wire payload"},
      {nested_vectors(513), too_deep},
      {concat({repeat({0xa4, 0x00, 0x01, 't'}, 1), repeat({0xa0, 0x01}, 511), {0xa2, 0x00}}),
       too_deep},
  };
  for (const Case& c : cases) {
    auto decoded = decode_wire(c.bytes);
    // Stops the test here on an unexpected success, because error() may not be called on a result
    // that holds a value.
    ASSERT_FALSE(decoded.has_value()) << hex(c.bytes);
    EXPECT_EQ(decoded.error().message(), c.message) << hex(c.bytes);
    EXPECT_EQ(display_wire_error(decoded.error()), c.message);
  }
}

TEST(WireCodec, NestingLimitCountsCollectionsAndTaggedValues) {
  auto deepest = decode_wire(nested_vectors(512));
  ASSERT_TRUE(deepest.has_value()) << deepest.error().message();
  // 511 levels of collections inside one tagged value, around a scalar: 512 levels.
  auto mixed = decode_wire(concat({{0xa4, 0x00, 0x01, 't'},
                                   repeat({0xa3, 0x01}, 255),
                                   repeat({0xa2, 0x01, 0x00}, 256),
                                   {0x00}}));
  ASSERT_TRUE(mixed.has_value()) << mixed.error().message();
  // A value too deep to decode still encodes.
  EdnValue v = EdnValue::nil();
  // The result is one level past what decode_wire accepts, so the check compares bytes instead of
  // making a round trip.
  for (int i = 0; i < 513; ++i)
    v = vec({v});
  EXPECT_EQ(encode_wire(v), nested_vectors(513));
}

// A tagged value, or a collection whose count cannot fit, reads into a slot of its own frame.
// An empty collection read there at every depth crosses the points where the frame stack grows.
TEST(WireCodec, EmptyCollectionsInFrameSlotsAtEveryDepth) {
  for (int depth = 0; depth < 40; ++depth) {
    for (const EdnValue& empty : {vec({}), EdnValue::map({}), EdnValue::set({})}) {
      // The tagged value puts the empty collection in a slot of its own frame, and each round
      // below adds one vector around it. The deepest case has 39 vectors, the tagged value and the
      // empty collection, 41 levels in all, far below the nesting limit.
      EdnValue v = EdnValue::tagged("t", empty);
      for (int i = 0; i < depth; ++i)
        v = vec({v});
      auto decoded = decode_wire(encode_wire(v));
      ASSERT_TRUE(decoded.has_value()) << depth;
      expect_same(*decoded, v);
    }
    // A vector announcing 200 values holds one empty vector, then the input ends.
    const Bytes doomed = concat(
        {repeat({0xa1, 0x01}, static_cast<std::size_t>(depth)), {0xa1, 0x81, 0x01, 0xa1, 0x00}});
    // The count bytes 81 01 read as 1 + 128 = 129 values, of which one arrives. Decoding therefore
    // fails while that vector and the depth vectors around it are still unfinished.
    auto decoded = decode_wire(doomed);
    ASSERT_FALSE(decoded.has_value()) << depth;
    EXPECT_EQ(decoded.error().message(), "truncated wire payload");
  }
}

// Values built in process may nest deeper than any decoder accepts; encoding them must not fail.
TEST(WireCodec, EncodesValuesNestedAMillionLevelsDeep) {
  using deep::Nesting;
  // An encoder that used a call frame for each level would be likely to exhaust the stack on these
  // shapes. Exact bytes are compared for vectors; for maps and tagged values the check is that
  // encoding finishes and that the decoder then reports the nesting limit.
  for (Nesting shape : {Nesting::Vectors, Nesting::Maps, Nesting::Tagged}) {
    const Bytes bytes = encode_wire(deep::nest(shape, deep::kLevels, lng(1)));
    if (shape == Nesting::Vectors) {
      EXPECT_EQ(bytes, concat({repeat({0xa1, 0x01}, deep::kLevels), {0x20, 0x02}}));
    }
    auto decoded = decode_wire(bytes);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().message(), "wire nesting deeper than 512 levels");
  }
}

// The first item introduces the text a/b and the other three refer to it as number 1. Sharing is
// per kind: the two strings are one node and the two keywords another, although all four come from
// the same text.
TEST(WireCodec, RepeatedTextsShareOneNode) {
  auto decoded = decode_wire(
      bytes_of({0xa1, 0x04, 0x71, 0x00, 0x03, 'a', '/', 'b', 0x71, 0x01, 0x61, 0x01, 0x61, 0x01}));
  ASSERT_TRUE(decoded.has_value());
  const auto& items = decoded->items();
  EXPECT_TRUE(items[0].same_node(items[1]));
  EXPECT_TRUE(items[2].same_node(items[3]));
  EXPECT_EQ(items[2].as_keyword(), make_keyword("a", "b"));
}

TEST(WireCodec, ValuesInOnePayloadShareTheInternTable) {
  WireWriter writer;
  encode_wire_value(writer, kw("db/ident"));
  // A bare number between two values must not disturb the text numbering, so the string after it
  // can still be written as 71 01, pointing at the text of the keyword.
  writer.write_varint(300);
  encode_wire_value(writer, EdnValue::str("db/ident"));
  const Bytes bytes = writer.take();
  // hex puts a space after each byte, including the last one, hence the space at the end of the
  // expected text.
  EXPECT_EQ(hex(Bytes(bytes.end() - 2, bytes.end())), "71 01 ");

  WireReader reader(bytes);
  // The table has to outlive a single call: with a fresh one for the second value, its reference
  // 01 would point at nothing and be rejected.
  WireTextTable table;
  auto first = decode_wire_value(reader, table);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(reader.read_varint(), 300u);
  auto second = decode_wire_value(reader, table);
  ASSERT_TRUE(second.has_value());
  expect_same(*second, EdnValue::str("db/ident"));
  // decode_wire_value leaves the bytes after its value unread, so a caller that reads several
  // values checks for the end itself.
  EXPECT_TRUE(reader.expect_end().has_value());
  EXPECT_EQ(table.size(), 1u);

  // A later value mixing texts of earlier values (each used as several kinds) with its own.
  const EdnValue mixed =
      EdnValue::vector({kw("db/ident"), EdnValue::str("db/ident"), EdnValue::str("fresh"),
                        kw("db/ident"), EdnValue::symbol("fresh"), EdnValue::str("db/ident")});
  WireWriter more_writer;
  encode_wire_value(more_writer, kw("db/ident"));
  encode_wire_value(more_writer, mixed);
  const Bytes more = more_writer.take();
  WireReader more_reader(more);
  WireTextTable more_table;
  ASSERT_TRUE(decode_wire_value(more_reader, more_table).has_value());
  auto third = decode_wire_value(more_reader, more_table);
  ASSERT_TRUE(third.has_value()) << third.error().message();
  expect_same(*third, mixed);
  // Seven uses in three kinds still make two entries, db/ident and fresh, because the table counts
  // distinct texts.
  EXPECT_EQ(more_table.size(), 2u);
}

// Every length of varint, read both with bytes to spare after it (the reader may then take the
// input a word at a time) and with nothing after it.
TEST(WirePrimitives, VarintsOfEveryLengthReadBackWithAndWithoutSpareBytes) {
  for (int bits = 0; bits <= 64; ++bits) {
    // Takes the smallest and the largest number of exactly this many bits, for example 128 and 255
    // for 8 bits. The two conditions avoid shifts by -1 and by 64, which are undefined for a
    // 64-bit type.
    for (std::uint64_t v : {bits == 0 ? 0 : (std::uint64_t{1} << (bits - 1)),
                            bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1}) {
      WireWriter w;
      w.write_varint(v);
      const Bytes exact = w.take();
      // The nine spare bytes have the continuation bit set, so a reader that ran past the end of
      // the varint would get a wrong value or an error. The remaining count must be 0 for the
      // first input and 9 for the second.
      for (const Bytes& input : {exact, concat({exact, Bytes(9, 0xff)})}) {
        WireReader r(input);
        auto got = r.read_varint();
        ASSERT_TRUE(got.has_value()) << hex(input);
        EXPECT_EQ(*got, v) << hex(input);
        EXPECT_EQ(r.remaining(), input.size() - exact.size());
      }
    }
  }
}

TEST(WirePrimitives, VarintTenthByte) {
  struct Case {
    Bytes bytes;
    std::uint64_t value;
  };
  // Nine bytes of seven bits carry bits 0 to 62, which leaves only bit 63 for the tenth. With 7e
  // as the tenth byte that bit is 0, and the value is 2^63 - 1.
  const Bytes nine = Bytes(9, 0xff);
  const std::vector<Case> cases = {
      {{0x00}, 0},
      {{0x7f}, 127},
      {{0x80, 0x01}, 128},
      // Only bit 0 of the tenth byte counts; bits 1 to 6 are ignored.
      {concat({nine, {0x01}}), std::numeric_limits<std::uint64_t>::max()},
      {concat({nine, {0x7f}}), std::numeric_limits<std::uint64_t>::max()},
      {concat({nine, {0x7e}}), std::numeric_limits<std::uint64_t>::max() >> 1},
      {concat({Bytes(9, 0x80), {0x01}}), std::uint64_t{1} << 63},
  };
  for (const Case& c : cases) {
    WireReader r(c.bytes);
    auto v = r.read_varint();
    ASSERT_TRUE(v.has_value()) << hex(c.bytes);
    EXPECT_EQ(*v, c.value) << hex(c.bytes);
    EXPECT_EQ(r.remaining(), 0u);
  }
}

TEST(WirePrimitives, FixedAndBytesAreBoundsChecked) {
  WireWriter w;
  w.write_fixed(0x0102030405060708ULL, 8);
  w.write_fixed(0xabcd, 2);
  const Bytes bytes = w.take();
  EXPECT_EQ(hex(bytes), "01 02 03 04 05 06 07 08 ab cd ");
  WireReader r(bytes);
  EXPECT_EQ(r.read_fixed(8), 0x0102030405060708ULL);
  // Two bytes are left here, so both reads of three must fail without consuming anything;
  // otherwise the read of two that follows could not return abcd. Fixed numbers are stored with
  // the high byte first.
  EXPECT_EQ(r.read_fixed(3), std::unexpected(WireError::truncated()));
  EXPECT_EQ(r.read_bytes(3), std::unexpected(WireError::truncated()));
  EXPECT_EQ(r.read_fixed(2), 0xabcdu);
  EXPECT_EQ(r.read_byte(), std::unexpected(WireError::truncated()));
}

TEST(WireError, MessagesOfEveryKind) {
  // The errors are built directly, since some of them, such as the one for a schema format, are
  // not produced by the decoding tests above. Tags are printed in hexadecimal, references and ids
  // in decimal.
  const std::vector<std::pair<WireError, std::string>> cases = {
      {WireError::truncated(), "truncated wire payload"},
      {WireError::unknown_tag(0x0), "unknown wire tag 0x0"},
      {WireError::invalid_intern_ref(0), "invalid intern reference 0"},
      {WireError::invalid_utf8(), "invalid UTF-8 string"},
      {WireError::keyword_not_interned(42), "keyword id 42 is not interned"},
      {WireError::length_out_of_range(), "wire length out of range"},
      {WireError::trailing_bytes(), "trailing bytes after wire payload"},
      {WireError::invalid_field("on-missing-key policy"),
       "invalid wire field: on-missing-key policy"},
      {WireError::schema_format_too_new(3),
       "schema format 3 is newer than this build understands; upgrade Tavoro to read this "
       "database"},
      {WireError::nesting_too_deep(), "wire nesting deeper than 512 levels"},
  };
  for (const auto& [error, text] : cases)
    EXPECT_EQ(error.message(), text);
}

// ---- Randomized round trip ---------------------------------------------------------------------

class RandomValues {
 public:
  explicit RandomValues(std::uint32_t seed) : rng_(seed) {}

  EdnValue value(int depth) {
    // Cases 0 to 6 are scalars. From depth 4 on only these can be picked, which ends the recursion
    // and keeps containers to at most four levels.
    const int kinds = depth >= 4 ? 7 : 12;
    switch (pick(kinds)) {
      case 0:
        return EdnValue::nil();
      case 1:
        return EdnValue::boolean(pick(2) == 1);
      case 2:
        return lng(any_long());
      case 3:
        return EdnValue::double_value(any_double());
      case 4:
        return EdnValue::str(text());
      // Keywords in the form the decoder produces, so that they come back unchanged.
      case 5:
        return EdnValue::keyword(parse_keyword(text()));
      case 6:
        return EdnValue::symbol(text());
      case 7:
        return EdnValue::list(items(depth));
      case 8:
        return EdnValue::vector(items(depth));
      case 9:
        return EdnValue::set(items(depth));
      case 10: {
        std::vector<EdnEntry> entries;
        // The keys are drawn first as one batch, then a value for each. Keys may repeat and come
        // in no particular order, so the decoded map can differ from the generated one until
        // normalised is applied.
        for (const EdnValue& k : items(depth))
          entries.emplace_back(k, value(depth + 1));
        return EdnValue::map(std::move(entries));
      }
      default:
        return EdnValue::tagged(text(), value(depth + 1));
    }
  }

 private:
  // Both ends of the distribution are included, hence n - 1; n must be at least 1.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  std::int64_t any_long() {
    const auto bits = static_cast<std::int64_t>(rng_());
    // About a third of the numbers keep all 64 bits. The others are shifted right with their sign
    // kept, so short varints occur too: a shift by 56 leaves -128 to 127.
    return pick(3) == 0 ? bits : bits >> pick(64);
  }

  double any_double() {
    static const double specials[] = {0.0,
                                      -0.0,
                                      1.0,
                                      -2.5,
                                      std::numeric_limits<double>::infinity(),
                                      std::numeric_limits<double>::quiet_NaN(),
                                      1e300};
    // The argument must match the number of entries in specials. The other half of the draws reads
    // 64 random bits as a double, which can also give subnormals and NaNs with unusual bits.
    if (pick(2) == 0) return specials[pick(7)];
    return std::bit_cast<double>(static_cast<std::uint64_t>(rng_()));
  }

  // Texts from a small alphabet with slashes and multi-byte characters, short enough to repeat
  // often (interning) and sometimes long.
  std::string text() {
    static const char* const pieces[] = {"a", "b", "/", "é", "😀", "x y", "\n", "db", "ident"};
    std::string out;
    // Seven texts in eight have 0 to 3 pieces, so empty texts and repeats are frequent. The rest
    // have 20 to 59 pieces and can pass 127 bytes, where the length needs a second varint byte.
    const int n = pick(8) == 0 ? 20 + pick(40) : pick(4);
    for (int i = 0; i < n; ++i)
      out += pieces[pick(9)];
    return out;
  }

  std::vector<EdnValue> items(int depth) {
    std::vector<EdnValue> out;
    const int n = pick(6);
    for (int i = 0; i < n; ++i)
      out.push_back(value(depth + 1));
    return out;
  }

  // Every draw advances this one state, so adding or removing a draw anywhere changes the values
  // generated after it for the same seed.
  std::mt19937_64 rng_;
};

// What the decoder makes of a value: maps sorted by key, sets sorted and de-duplicated, all the
// way down.
EdnValue normalised(const EdnValue& v) {
  std::vector<EdnValue> items;
  switch (v.kind()) {
    case EdnKind::List:
    case EdnKind::Vector:
    case EdnKind::Set:
      for (const EdnValue& item : v.items())
        items.push_back(normalised(item));
      // The members are normalised before the set is sorted and de-duplicated: two inner sets that
      // list the same members in a different order become equal first and can then collapse into
      // one.
      if (v.is(EdnKind::Set)) return canonical_set(std::move(items));
      return v.is(EdnKind::List) ? EdnValue::list(std::move(items))
                                 : EdnValue::vector(std::move(items));
    case EdnKind::Map: {
      std::vector<EdnEntry> entries;
      for (const auto& [k, val] : v.entries())
        entries.emplace_back(normalised(k), normalised(val));
      return canonical_map(std::move(entries));
    }
    case EdnKind::Tagged:
      return EdnValue::tagged(v.tag(), normalised(v.tagged_value()));
    default:
      return v;
  }
}

TEST(WireCodec, RandomRoundTrip) {
  RandomValues gen(20260101);
  for (int i = 0; i < 2000; ++i) {
    const EdnValue v = gen.value(0);
    const Bytes encoded = encode_wire(v);
    auto decoded = decode_wire(encoded);
    ASSERT_TRUE(decoded.has_value()) << hex(encoded) << decoded.error().message();
    // The comparison needs the normal form because generated maps and sets are in the order they
    // were drawn, while decoded ones are sorted.
    const EdnValue expected = normalised(v);
    expect_same(*decoded, expected);
    // The normal form is a fixed point of the codec, byte for byte.
    EXPECT_EQ(encode_wire(*decoded), encode_wire(expected));
  }
}

}  // namespace
}  // namespace tavoro::core
