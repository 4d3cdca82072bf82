/*
 * Checks the decoders for stored schema attributes and for whole schema snapshots, which join an
 * attributes section with a keyword interner section. Valid payloads come from the shared payload
 * writers and must decode to the structure they were written from. Payloads the writers would not
 * produce are written by hand with WireWriter or made by patching bytes of a good section, and
 * each must fail with a particular WireError.
 */
#include <gtest/gtest.h>

#include <vector>

#include "payload_writers.hpp"
#include "tavoro/core/schema_payload.hpp"

namespace tavoro::core {
namespace {

using testing::Bytes;

// Sets only the id and type; the other fields keep their defaults, which the tests below rely on
// when comparing.
Attribute attribute(std::uint64_t id, ValueType type) {
  Attribute a;
  a.id = EntityId{id};
  a.value_type = type;
  return a;
}

ProtectionClass protection_class(std::uint64_t id, std::string key) {
  ProtectionClass c;
  c.id = EntityId{id};
  c.key_id = std::move(key);
  return c;
}

// Builds the expected structure, with attribute 100 setting most options and 101 leaving
// uniqueness absent. The protection part is optional because the older formats are tested without
// it.
DecodedAttributes sample(bool with_protection) {
  DecodedAttributes d;
  d.attrs[EntityId{100}] = {
      EntityId{100}, ValueType::Str, Cardinality::Many, Unique::Value, false, true, true};
  d.attrs[EntityId{101}] = {EntityId{101}, ValueType::Ref, Cardinality::One, std::nullopt, true,
                            false,         false};
  // Idents are kept in two maps, by keyword and by id, and both must be filled for the comparison
  // with decoded data to succeed.
  for (const auto& [text, id] : {std::pair{"user/name", 100}, {"user/friend", 101}}) {
    d.idents.by_keyword[parse_keyword(text)] = EntityId{std::uint64_t(id)};
    d.idents.by_id[EntityId{std::uint64_t(id)}] = parse_keyword(text);
  }
  if (with_protection) {
    d.classes[EntityId{900}] = {EntityId{900},
                                "key-1",
                                ProtectionAlgorithm::Aes256GcmSiv,
                                ProtectionScope::Entity,
                                64,
                                MissingKeyPolicy::Error,
                                LegacyPlaintextPolicy::PassThrough,
                                3};
    d.classes[EntityId{901}] = protection_class(901, "key-2");
    // The timeline has one entry that names class 900 and a later one with no class, so both forms
    // of entry pass through the format.
    d.timelines.by_attribute[EntityId{100}] = {{5, EntityId{900}}, {9, std::nullopt}};
  }
  return d;
}

TEST(SchemaPayload, AttributesRoundTripInEachFormat) {
  // An absent version stands for a section without the format marker. Only the version 2 row
  // carries classes and timelines. The 99 printed below is just a label for the unmarked row.
  const struct {
    std::optional<std::uint64_t> version;
    bool protection;
  } rows[] = {{std::nullopt, false}, {0, false}, {1, false}, {2, true}};
  for (const auto& row : rows) {
    const DecodedAttributes want = sample(row.protection);
    auto got = decode_attributes(testing::write_attributes_section(want, row.version));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, want) << row.version.value_or(99);
  }
}

TEST(SchemaPayload, SnapshotRoundTripAndInternerOrder) {
  // "a" appears twice but takes one id, so the four keywords yield ids 0, 1 and 2, and next
  // becomes 3.
  const std::vector<Keyword> keywords = {parse_keyword("a"), parse_keyword("b"), parse_keyword("a"),
                                         parse_keyword("ns/c")};
  const Bytes attrs = testing::write_attributes_section(sample(true), 2);
  const Bytes snapshot =
      testing::write_schema_snapshot(attrs, testing::write_interner_section(keywords));
  auto got = decode_schema_snapshot(snapshot);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->attributes, sample(true));
  EXPECT_EQ(got->interner.next, 3u);
  EXPECT_EQ(keyword_id(got->interner, parse_keyword("a")), 0u);
  EXPECT_EQ(keyword_id(got->interner, parse_keyword("b")), 1u);
  EXPECT_EQ(keyword_for_id(got->interner, 2), parse_keyword("ns/c"));
}

TEST(SchemaPayload, LaterRecordsReplaceEarlierOnes) {
  WireWriter w;
  w.write_varint(kSchemaFormatMarker);
  w.write_varint(2);
  w.write_varint(2);  // the same attribute twice
  // The two records differ only in their type byte, 1 and then 6. The result must be Str, the type
  // of the second record.
  for (std::uint8_t type : {1, 6}) {
    w.write_varint(100);
    w.write_byte(type);
    w.write_byte(0);
    w.write_byte(0);
    // 0xf8 sets the upper five bits and leaves the low three clear. The decoder must ignore those
    // five, so the attribute equals one with default flags.
    w.write_byte(0xf8);  // unknown flag bits only
  }
  w.write_varint(0);  // idents
  w.write_varint(0);  // classes
  w.write_varint(2);  // timelines: one for 100, then an empty one that removes it
  // The first timeline record has one entry and the second has none. An empty record must erase
  // the earlier timeline rather than leave an empty one behind.
  for (std::uint64_t entries : {1, 0}) {
    w.write_varint(100);
    w.write_varint(entries);
    for (std::uint64_t i = 0; i < entries; ++i) {
      w.write_varint(1);
      w.write_varint(900);
    }
  }
  auto got = decode_attributes(w.take());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->attrs.at(EntityId{100}), attribute(100, ValueType::Str));
  EXPECT_TRUE(got->timelines.by_attribute.empty());
}

// Patches one byte of a written section: the section's own bytes are easy to locate.
Bytes with_byte(Bytes b, std::size_t at, std::uint8_t value) {
  // at() throws when the offset lies outside the section, so a stale offset stops the test instead
  // of writing past the end. The argument is a copy, so the original section can be patched again.
  b.at(at) = value;
  return b;
}

TEST(SchemaPayload, MalformedPayloads) {
  DecodedAttributes one;
  one.attrs[EntityId{5}] = attribute(5, ValueType::Long);
  // Unmarked: count, id, type, cardinality, unique, flags, ident count.
  const Bytes plain = testing::write_attributes_section(one, std::nullopt);
  DecodedAttributes cls;
  cls.classes[EntityId{7}] = protection_class(7, "k");
  // Marked v2 (11 bytes of marker, 1 version, 1 count, 1 ident count), then classes: count,
  // id, key (0x71 0 1 'k'), algorithm, scope, padding, missing, legacy, epoch, timelines.
  const Bytes v2 = testing::write_attributes_section(cls, 2);
  // Adds up to 19: ten bytes of marker, one each for version, attribute count, ident count, class
  // count and class id, then four for the key. Scope, padding and the two policies follow at +1,
  // +2, +3 and +4.
  const std::size_t algorithm = 10 + 1 + 1 + 1 + 1 + 1 + 4;
  Bytes too_new;
  {
    // Nothing follows the version number, so the version must be refused before the rest is read;
    // otherwise the error would be truncation.
    WireWriter w;
    w.write_varint(kSchemaFormatMarker);
    w.write_varint(3);
    too_new = w.take();
  }
  // Replaces the one-byte padding with a five-byte varint. Inserting at the same position reverses
  // the list, so the payload holds 80 80 80 80 10, which is 16 * 2^28 = 2^32, one more than 32
  // bits can hold.
  Bytes big_padding = v2;
  big_padding.erase(big_padding.begin() + algorithm + 2);
  for (std::uint8_t b : {0x10, 0x80, 0x80, 0x80, 0x80}) {
    big_padding.insert(big_padding.begin() + algorithm + 2, b);
  }
  Bytes ident_not_keyword = plain;
  // The last byte of the plain section is the ident count. Raising it from 0 to 1 makes the
  // decoder read the five bytes added next as an ident, whose value is a string where a keyword is
  // required.
  ident_not_keyword.back() = 1;
  for (std::uint8_t b : {0x71, 0, 1, 0x78, 5})
    ident_not_keyword.push_back(b);
  Bytes key_not_str = v2;
  // Four bytes before the algorithm lies the key's tag byte. Changing it makes the value a keyword
  // instead of a string, while its length stays right.
  key_not_str.at(algorithm - 4) = 0x61;
  const Bytes interner_long = {1, 0x20, 2};

  // Both the error value and its text are compared, so a changed wording fails here even when the
  // error itself is still right.
  const struct {
    Bytes input;
    WireError error;
    std::string message;
  } rows[] = {
      {too_new, WireError::schema_format_too_new(3),
       "schema format 3 is newer than this build understands; upgrade Tavoro to read this "
       "database"},
      {with_byte(plain, 2, 9), WireError::invalid_field("value type"),
       "invalid wire field: value type"},
      {with_byte(plain, 3, 2), WireError::invalid_field("cardinality"),
       "invalid wire field: cardinality"},
      {with_byte(plain, 4, 3), WireError::invalid_field("unique"), "invalid wire field: unique"},
      {ident_not_keyword, WireError::invalid_field("ident keyword"),
       "invalid wire field: ident keyword"},
      {key_not_str, WireError::invalid_field("protection class key"),
       "invalid wire field: protection class key"},
      {with_byte(v2, algorithm, 1), WireError::invalid_field("protection algorithm"),
       "invalid wire field: protection algorithm"},
      {with_byte(v2, algorithm + 1, 2), WireError::invalid_field("protection scope"),
       "invalid wire field: protection scope"},
      {big_padding, WireError::length_out_of_range(), "wire length out of range"},
      {with_byte(v2, algorithm + 3, 3), WireError::invalid_field("on-missing-key policy"),
       "invalid wire field: on-missing-key policy"},
      {with_byte(v2, algorithm + 4, 2), WireError::invalid_field("legacy-plaintext policy"),
       "invalid wire field: legacy-plaintext policy"},
      {Bytes(plain.begin(), plain.end() - 1), WireError::truncated(), "truncated wire payload"},
      {[&] {
         Bytes b = plain;
         b.push_back(0);
         return b;
       }(),
       WireError::trailing_bytes(), "trailing bytes after wire payload"},
  };
  for (const auto& row : rows) {
    auto got = decode_attributes(row.input);
    ASSERT_FALSE(got.has_value()) << row.message;
    EXPECT_EQ(got.error(), row.error);
    EXPECT_EQ(got.error().message(), row.message);
  }

  const Bytes interner = testing::write_interner_section(std::vector{parse_keyword("a")});
  const Bytes good = testing::write_schema_snapshot(plain, interner);
  // The snapshot must pass on the errors of its interner section. The row ending in 0x61, 2 refers
  // to text 2 when only one text has been read, and the row with 0xff holds a byte that cannot
  // occur in UTF-8.
  const struct {
    Bytes input;
    WireError error;
  } snapshots[] = {
      {testing::write_schema_snapshot(plain, interner_long),
       WireError::invalid_field("interner keyword")},
      // Keywords that fail to read fail as any value would.
      {testing::write_schema_snapshot(plain, Bytes{2, 0x61, 0, 1, 'a', 0x61, 2}),
       WireError::invalid_intern_ref(2)},
      {testing::write_schema_snapshot(plain, Bytes{1, 0x61, 0, 1, 0xff}),
       WireError::invalid_utf8()},
      {testing::write_schema_snapshot(plain, Bytes{1, 0x61, 0, 3, 'a'}), WireError::truncated()},
      {Bytes(good.begin(), good.end() - 1), WireError::truncated()},
      {[&] {
         Bytes b = good;
         b.push_back(0);
         return b;
       }(),
       WireError::trailing_bytes()},
      {[&] {
         // Here the surplus byte is inside the interner section rather than after the snapshot,
         // and it must be refused there as well.
         Bytes b = interner;
         b.push_back(0);
         return testing::write_schema_snapshot(plain, b);
       }(),
       WireError::trailing_bytes()},
      {Bytes{0, 0, 0}, WireError::truncated()},
  };
  for (const auto& row : snapshots) {
    auto got = decode_schema_snapshot(row.input);
    ASSERT_FALSE(got.has_value()) << row.error.message();
    EXPECT_EQ(got.error(), row.error);
  }
}

}  // namespace
}  // namespace tavoro::core
