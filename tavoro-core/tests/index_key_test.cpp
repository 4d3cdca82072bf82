/*
 * Pins how datoms become index keys whose plain byte order matches the order of their components.
 * One group of tests spells out the expected bytes for each index kind, for full keys and for
 * search prefixes, and another feeds damaged keys to the decoder. The last test encodes random
 * datoms, decodes them again and compares key order with model_cmp, a separate comparison that
 * works on the datoms and never looks at the encoded bytes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "random_datom_values.hpp"
#include "tavoro/core/index_key.hpp"

namespace tavoro::core {
namespace {

using Kind = SortableError::Kind;
constexpr IndexKind kAllKinds[] = {IndexKind::Eavt, IndexKind::Aevt, IndexKind::Avet,
                                   IndexKind::Vaet};

// Gives the eight big-endian bytes of an id or tail. Big-endian matters for sorting: be(1) ends in
// 00 01 and be(256) in 01 00, so byte order follows numeric order.
std::string be(std::uint64_t v) {
  std::string out;
  append_u64_be(v, out);
  return out;
}

// The model: datoms compared component by component in the order of `kind`, then the tail.
std::strong_ordering model_cmp(IndexKind kind, const Datom& x, const Datom& y) {
  // Packs the transaction and the added flag into one number, so a retraction sorts just before
  // the assertion of the same transaction: for tx value 3 they are 6 and 7.
  const auto tail = [](const Datom& d) { return (d.tx.value << 1) | (d.added ? 1 : 0); };
  std::strong_ordering c = std::strong_ordering::equal;
  // Keeps the first result that is not equal. The later comparisons still run, but cannot change a
  // decision already made.
  const auto then = [&c](std::strong_ordering next) {
    if (c == 0) c = next;
  };
  switch (kind) {
    case IndexKind::Eavt:
      then(x.e <=> y.e), then(x.a <=> y.a), then(datom_value_cmp(x.v, y.v));
      break;
    case IndexKind::Aevt:
      then(x.a <=> y.a), then(x.e <=> y.e), then(datom_value_cmp(x.v, y.v));
      break;
    case IndexKind::Avet:
      then(x.a <=> y.a), then(datom_value_cmp(x.v, y.v)), then(x.e <=> y.e);
      break;
    case IndexKind::Vaet:
      then(datom_value_cmp(x.v, y.v)), then(x.a <=> y.a), then(x.e <=> y.e);
      break;
  }
  then(tail(x) <=> tail(y));
  return c;
}

TEST(IndexKind, NamesAndNumbers) {
  EXPECT_EQ(index_kind_name(IndexKind::Eavt), "eavt");
  EXPECT_EQ(index_kind_name(IndexKind::Vaet), "vaet");
  EXPECT_EQ(index_kind_from_name("avet"), IndexKind::Avet);
  EXPECT_EQ(index_kind_from_name("AVET"), std::nullopt);
  EXPECT_EQ(index_kind_from_number(1), IndexKind::Aevt);
  EXPECT_EQ(index_kind_from_number(4), std::nullopt);
}

TEST(IndexKey, LayoutOfEachOrder) {
  // Values of fixed size are assembled in one piece, the others component by component: both
  // lay the components out alike.
  for (const DatomValue& value :
       {DatomValue::keyword(3), DatomValue::boolean(true), DatomValue::long_value(-5),
        DatomValue::ref(EntityId{9}), DatomValue::uuid({0x0102030405060708, 0x090a0b0c0d0e0f10}),
        DatomValue::str(std::string_view("ab\0c", 4))}) {
    // Entity 1 and attribute 2 differ on purpose, so a key with the two swapped cannot match. The
    // string value holds an embedded NUL and therefore needs its explicit length of 4.
    const Datom d{EntityId{1}, EntityId{2}, value, EntityId::tx_entity(7), false};
    SCOPED_TRACE(datom_debug_string(d));
    const std::string v = encode_sortable_bytes(d.v);
    // The tail of a retraction in tx (1 << 42) + 7 is 2^43 + 14; the assertion's is 2^43 + 15.
    const std::string tail = be((std::uint64_t{1} << 43) + 14);
    EXPECT_EQ(encode_index_key(IndexKind::Eavt, d), be(1) + be(2) + v + tail);
    EXPECT_EQ(encode_index_key(IndexKind::Aevt, d), be(2) + be(1) + v + tail);
    EXPECT_EQ(encode_index_key(IndexKind::Avet, d), be(2) + v + be(1) + tail);
    EXPECT_EQ(encode_index_key(IndexKind::Vaet, d), v + be(2) + be(1) + tail);
  }
  const Datom d{EntityId{1}, EntityId{2}, DatomValue::keyword(3), EntityId::tx_entity(7), false};
  Datom added = d;
  added.added = true;
  // The tail starts at byte 25: 8 for the entity, 8 for the attribute and 9 for the encoded
  // keyword. Only the lowest bit of the tail differs from the retraction's.
  EXPECT_EQ(encode_index_key(IndexKind::Eavt, added).substr(25), be((std::uint64_t{1} << 43) + 15));
}

TEST(IndexKey, PrefixStopsAtFirstMissingComponent) {
  const EntityId e{1}, a{2};
  const DatomValue v = DatomValue::long_value(0);
  const std::string sv = encode_sortable_bytes(v);
  // A component given after a gap is ignored. For Avet with entity and attribute but no value, the
  // prefix is just be(2), because the value stands between them in that order. When the leading
  // component is absent the prefix is empty.
  const struct {
    IndexKind kind;
    std::optional<EntityId> e, a;
    std::optional<DatomValue> v;
    std::string prefix;
  } rows[] = {
      {IndexKind::Eavt, e, a, v, be(1) + be(2) + sv},
      {IndexKind::Eavt, e, std::nullopt, v, be(1)},
      {IndexKind::Eavt, std::nullopt, a, v, ""},
      {IndexKind::Aevt, e, a, std::nullopt, be(2) + be(1)},
      {IndexKind::Avet, e, a, std::nullopt, be(2)},
      {IndexKind::Avet, e, a, v, be(2) + sv + be(1)},
      {IndexKind::Vaet, e, a, std::nullopt, ""},
      {IndexKind::Vaet, std::nullopt, a, v, sv + be(2)},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(index_key_prefix(row.kind, row.e, row.a, row.v), row.prefix)
        << index_kind_name(row.kind);
  }
}

TEST(IndexKey, MalformedKeys) {
  const std::string v = encode_sortable_bytes(DatomValue::str("a"));
  // Removing one leading byte from be() leaves seven, which is how the truncated rows cut a
  // component short. The InvalidEscape row has a zero byte followed by 0x01 inside its value, and
  // needs the explicit length 4 to keep that zero.
  const struct {
    IndexKind kind;
    std::string key;
    Kind error;
  } rows[] = {
      {IndexKind::Eavt, be(1) + be(2) + v + be(3) + "x", Kind::TrailingBytes},
      {IndexKind::Eavt, be(1) + be(2) + v + be(3).substr(1), Kind::Truncated},
      {IndexKind::Eavt, be(1) + be(2).substr(1), Kind::Truncated},
      {IndexKind::Aevt, be(1) + be(2) + std::string("\x70\x61\x00\x01", 4), Kind::InvalidEscape},
      {IndexKind::Avet, be(1).substr(2), Kind::Truncated},
      {IndexKind::Avet, be(1) + v + be(2).substr(1), Kind::Truncated},
      {IndexKind::Avet, be(1) + v + be(2) + be(3) + be(4), Kind::TrailingBytes},
      {IndexKind::Vaet, "\x15", Kind::UnknownTag},
      {IndexKind::Vaet, v + be(1) + be(2), Kind::Truncated},
      {IndexKind::Vaet, v + be(1) + be(2).substr(1), Kind::Truncated},
  };
  for (const auto& row : rows) {
    auto decoded = decode_index_key(row.kind, row.key);
    ASSERT_FALSE(decoded.has_value()) << index_kind_name(row.kind);
    EXPECT_EQ(decoded.error().kind, row.error) << index_kind_name(row.kind);
  }
}

// Keys of random datoms: byte order equals the model's component order, and each key decodes
// back to its datom.
TEST(IndexKey, ByteOrderIsComponentOrder) {
  // The fixed seed makes a failure repeat with the same datoms.
  test_support::RandomDatomValues gen(23);
  std::vector<Datom> datoms;
  for (int i = 0; i < 1500; ++i) {
    // Small id domains so that leading components tie often and later ones decide.
    datoms.push_back(Datom{EntityId{gen.pick(4)}, EntityId{gen.pick(3) * 0x100}, gen.next(),
                           EntityId::tx_entity(gen.pick(3)), gen.pick(2) == 1});
  }
  for (IndexKind kind : kAllKinds) {
    SCOPED_TRACE(index_kind_name(kind));
    std::vector<std::string> keys;
    for (const auto& d : datoms) {
      keys.push_back(encode_index_key(kind, d));
      auto decoded = decode_index_key(kind, keys.back());
      ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
      ASSERT_EQ(*decoded, d) << datom_debug_string(d);
    }
    for (std::size_t i = 0; i + 1 < datoms.size(); ++i) {
      // Each datom is compared with at most the 29 that follow it. That gives 43,065 pairs per
      // kind instead of more than 1.1 million.
      for (std::size_t j = i + 1; j < std::min(datoms.size(), i + 30); ++j) {
        // std::string compares its characters as unsigned bytes, so 0xff sorts above 0x00 even
        // where char is signed.
        ASSERT_EQ(keys[i].compare(keys[j]) <=> 0, model_cmp(kind, datoms[i], datoms[j]))
            << datom_debug_string(datoms[i]) << " vs " << datom_debug_string(datoms[j]);
      }
    }
  }
}

}  // namespace
}  // namespace tavoro::core
