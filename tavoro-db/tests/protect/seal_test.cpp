/*
 * Checks how values are sealed and opened again. Sealing takes the class from the last entry of
 * the attribute's timeline and the key from that class's current epoch, encodes the value as
 * sortable bytes, pads it and encrypts it together with associated data that names the key id,
 * epoch, attribute and type. Opening works from the class and epoch stored in the seal, so the
 * schema may have moved on since. The tests lean on that split: they edit the schema or keys
 * between the two steps and compare the value or the exact error text.
 */
#include "tavoro/db/protect/seal.hpp"

#include <gtest/gtest.h>

#include <string>

#include "protect_fixture.hpp"
#include "tavoro/core/aes_gcm_siv.hpp"
#include "tavoro/core/sortable.hpp"
#include "tavoro/db/protect/seal_format.hpp"

namespace tavoro::db::protect {
namespace {

using namespace testing;  // NOLINT: the fixture's ids and helpers
using core::SortableError;

class Seal : public ::testing::Test {
 protected:
  Schema schema = protected_schema();
  ClassKeys keys = all_keys();
  core::KeywordInterner interner;

  Sealed seal(EntityId a, const DatomValue& v) { return must_seal(schema, keys, a, v, interner); }
  // Returns the error text, or "sealed" on success, so a case that wrongly succeeds shows up as a
  // text mismatch. unseal_error does the same with "opened".
  std::string seal_error(EntityId a, const DatomValue& v) {
    auto r = seal_value(schema, keys, a, v, interner);
    return r ? "sealed" : r.error().message();
  }
  std::string unseal_error(EntityId a, const Sealed& s) {
    auto r = unseal_value(schema, keys, a, s, interner);
    return r ? "opened" : r.error().message();
  }
};

TEST(SealErrors, EveryMessage) {
  // The expected text below is built from this error's own message, so the test fixes the prefix
  // that sealing adds and not the wording of the sortable codec.
  const auto sortable = SortableError{.kind = SortableError::Kind::UnknownTag, .byte = 0x15};
  const std::pair<ProtectionError, std::string> cases[] = {
      {ProtectionError::not_protected(EntityId{10}), "attribute 10 is not protected"},
      {ProtectionError::class_not_installed(EntityId{7}), "protection class 7 is not installed"},
      {ProtectionError::missing_key(EntityId{7}, 3), "no key for protection class 7 at epoch 3"},
      {ProtectionError::not_authentic(EntityId{7}, 3),
       "sealed value for class 7 epoch 3 did not authenticate"},
      {ProtectionError::entity_scope(EntityId{7}),
       "protection class 7 uses :db.protect.scope/entity, which this build cannot seal"},
      {ProtectionError::codec_failure(SealCodecError::nested()),
       "seal plaintext: sealed values cannot nest"},
      {ProtectionError::codec_failure(SealCodecError::unresolvable_keyword(42)),
       "seal plaintext: unresolvable keyword id 42"},
      {ProtectionError::codec_failure(SealCodecError::malformed(sortable)),
       "seal plaintext: malformed seal plaintext: " + sortable.message()},
      {ProtectionError::codec_failure(
           SealCodecError::type_mismatch(ValueType::Long, ValueType::Instant)),
       "seal plaintext: seal plaintext holds a Long where the header declares Instant"},
      {ProtectionError::wrong_value_type(EntityId{10}, ValueType::Str),
       "attribute 10 holds Str values; this one is not"},
      {ProtectionError::never_sealed_under(EntityId{10}, EntityId{7}),
       "attribute 10 was never sealed under class 7"},
  };
  // The member function and the free display function must agree word for word, so both are held
  // to the same text.
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(error.message(), text);
    EXPECT_EQ(display_protection_error(error), text);
  }
  EXPECT_EQ(display_seal_codec_error(SealCodecError::nested()), "sealed values cannot nest");
}

TEST(SealAad, LayoutAndLength) {
  // The epoch and attribute have a different value in each byte, so a swapped byte order or field
  // order would show in the comparison.
  const auto aad = seal_aad("pii", 0x01020304, EntityId{0x1122334455667788}, ValueType::Ref);
  // The 27 fixed bytes are 14 before the key id, 4 of epoch, 8 of attribute id and 1 of type;
  // "pii" adds 3, giving 30. The key id is the one part whose length varies, so it needs no length
  // field.
  ASSERT_EQ(aad.size(), 3u + 27u);
  EXPECT_TRUE(std::equal(kSealDomainLabel.begin(), kSealDomainLabel.end(), aad.begin()));
  // What follows the first 14 bytes is the key id, the epoch and attribute in big-endian order,
  // then the type byte, 16 bytes in total. Seals made under another layout would no longer
  // authenticate.
  const std::vector<std::uint8_t> tail(aad.begin() + 14, aad.end());
  EXPECT_EQ(tail, (std::vector<std::uint8_t>{'p', 'i', 'i', 1, 2, 3, 4, 0x11, 0x22, 0x33, 0x44,
                                             0x55, 0x66, 0x77, 0x88, 8}));
}

TEST_F(Seal, RoundTripsEveryPlainType) {
  // The text with a zero byte inside is given an explicit length of 10, as a plain literal would
  // stop at "nul". It checks that the encoding does not end a string at its first zero byte.
  const std::pair<EntityId, DatomValue> cases[] = {
      {kName, DatomValue::str("Ada Lovelace")},
      {kName, DatomValue::str(std::string_view("nul\0inside", 10))},
      {kName, DatomValue::str("")},
      {kSalary, DatomValue::long_value(-123456789)},
      {kUntyped, DatomValue::str("an attribute the schema lacks holds strings")},
  };
  for (const auto& [a, v] : cases) {
    const Sealed s = seal(a, v);
    auto opened = unseal_value(schema, keys, a, s, interner);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(*opened, v);
  }
}

TEST_F(Seal, IsDeterministicAndBoundToValueAttributeClassAndEpoch) {
  const DatomValue v = DatomValue::str("secret");
  const Sealed base = seal(kName, v);
  // Equal values of one attribute give equal bodies under the same class and epoch. The reader's
  // cache test relies on this when it seals a number twice and expects a hit.
  EXPECT_EQ(seal(kName, v).body, base.body);
  EXPECT_EQ(base.class_id, kClassPii);
  EXPECT_EQ(base.epoch, 1u);
  EXPECT_EQ(base.vtype, ValueType::Str);

  EXPECT_NE(seal(kName, DatomValue::str("secreT")).body, base.body);
  EXPECT_NE(seal(kEmail, v).body, base.body);

  // The same key bytes at another epoch: the epoch in the associated data alone tells them apart.
  schema.classes[kClassPii].current_epoch = 0;
  // Copying the epoch 1 key to epoch 0 rules out the key as the cause of the difference.
  keys[{kClassPii.value, 0}] = keys[{kClassPii.value, 1}];
  const Sealed epoch0 = seal(kName, v);
  EXPECT_EQ(epoch0.epoch, 0u);
  EXPECT_NE(epoch0.body, base.body);

  // The last timeline entry decides, so new seals now go to hr although pii is still listed before
  // it.
  schema.protection.by_attribute[kName] = {{1, kClassPii}, {9, kClassHr}};
  const Sealed moved = seal(kName, v);
  EXPECT_EQ(moved.class_id, kClassHr);
  EXPECT_NE(moved.body, base.body);
}

TEST_F(Seal, PaddingSetsTheBodyLength) {
  // 1 type byte + 17 text bytes + 2 terminator bytes = a 20-byte plaintext.
  const DatomValue v = DatomValue::str("seventeen bytes!!");
  // The sizes in the table rest on a 20-byte plaintext. If the encoding changes, the test stops
  // here instead of reporting wrong body sizes.
  ASSERT_EQ(core::encode_sortable_bytes(v).size(), 20u);
  // The plaintext grows to the next multiple of the padding, then a 16-byte tag is added. With 16,
  // 20 becomes 32 and the body 48; with 7, 20 becomes 21 and the body 37. With 20 it already fits,
  // and no padding or zero leaves it as it is, so the body is 36. Nothing is left over for a nonce
  // in the body.
  const std::pair<std::optional<std::uint32_t>, std::size_t> cases[] = {
      {16, 48}, {std::nullopt, 36}, {0, 36}, {20, 36}, {7, 37}};
  for (const auto& [padding, body_size] : cases) {
    schema.classes[kClassPii].padding = padding;
    const Sealed s = seal(kName, v);
    EXPECT_EQ(s.body.size(), body_size) << padding.value_or(0);
    auto opened = unseal_value(schema, keys, kName, s, interner);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(*opened, v);
  }
}

TEST_F(Seal, KeywordsTravelAsTheirTextAndComeBackThroughTheReadersInterner) {
  const DatomValue red = keyword_value(interner, "color/red");
  auto plaintext = encode_seal_plaintext(red, interner);
  ASSERT_TRUE(plaintext);
  // Keyword ids belong to one interner, so the plaintext holds the keyword's text and is the same
  // as for a string "color/red". The type in the seal is what tells the two apart when it is
  // opened.
  EXPECT_EQ(*plaintext, core::encode_sortable_bytes(DatomValue::str("color/red")));
  const Sealed s = seal(kColor, red);

  // Another database's interner does not know the keyword: it gets a process-local id.
  core::KeywordInterner reader;
  // Gives this interner a keyword of its own first. If ids travelled instead of text, the id of
  // color/red could then resolve to the wrong keyword here.
  keyword_value(reader, "other/kw");
  auto opened = unseal_value(schema, keys, kColor, s, reader);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_GE(opened->as_keyword(), core::kLocalKeywordIdBase);
  EXPECT_EQ(core::keyword_for_id(reader, opened->as_keyword()), core::make_keyword("color", "red"));
  // A reader that knows it gets its own main id.
  auto again = unseal_value(schema, keys, kColor, s, interner);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, red);

  // Id 999 was not interned, so there is no text to seal and the call fails instead of storing a
  // bare id.
  EXPECT_EQ(seal_error(kColor, DatomValue::keyword(999)),
            "seal plaintext: unresolvable keyword id 999");
}

TEST_F(Seal, RefusesWhatCannotBeSealed) {
  const DatomValue s = DatomValue::str("x");
  const Sealed str_seal = seal(kName, s);
  // The two sealed rows show the order of checks. A seal counts as its declared type, so a Str
  // seal under the Long attribute is refused for its type. Under kEmail the type fits, and the
  // value gets as far as the nesting check.
  const std::tuple<std::string, EntityId, DatomValue, std::string> cases[] = {
      {"no timeline", kOpen, s, "attribute 105 is not protected"},
      {"last entry names no class", kReleased, s, "attribute 106 is not protected"},
      {"class not installed", kOrphan, s, "protection class 503 is not installed"},
      {"entity scope", kScoped, s,
       "protection class 502 uses :db.protect.scope/entity, which this build cannot seal"},
      {"wrong type", kName, DatomValue::long_value(1),
       "attribute 100 holds Str values; this one is not"},
      {"sealed of another type", kSalary, DatomValue::sealed(str_seal),
       "attribute 103 holds Long values; this one is not"},
      {"sealed of the same type", kEmail, DatomValue::sealed(str_seal),
       "seal plaintext: sealed values cannot nest"},
  };
  for (const auto& [name, a, v, text] : cases)
    EXPECT_EQ(seal_error(a, v), text) << name;

  // Done after the table, whose other rows expect the full key set. The epoch 0 key of pii is
  // still there but must not stand in for the missing current one.
  keys.erase({kClassPii.value, 1});
  EXPECT_EQ(seal_error(kName, s), "no key for protection class 500 at epoch 1");
}

TEST_F(Seal, OpensOnlyWhatWasSealedForThisAttributeTypeAndEpoch) {
  const Sealed s = seal(kName, DatomValue::str("Ada"));
  const std::string not_authentic = "sealed value for class 500 epoch 1 did not authenticate";
  // The rows differ in how far the seal gets. kEmail has been under pii, so its row passes the
  // timeline check and fails on the attribute in the associated data, while kOpen is stopped at
  // the timeline. Epoch 0 has a key, so opening is tried and fails to authenticate; epoch 2 has
  // none, so the error names the missing key.
  const std::tuple<std::string, EntityId, Sealed, std::string> cases[] = {
      {"last byte changed", kName, with_body(s, [](std::string& b) { b.back() ^= 1; }),
       not_authentic},
      {"first byte changed", kName, with_body(s, [](std::string& b) { b.front() ^= 0x80; }),
       not_authentic},
      {"shorter than a tag", kName, with_body(s, [](std::string& b) { b.resize(15); }),
       not_authentic},
      {"same class, other attribute", kEmail, s, not_authentic},
      {"timeline never named the class", kOpen, s,
       "attribute 105 was never sealed under class 500"},
      {"other vtype", kName,
       [&] {
         Sealed t = s;
         t.vtype = ValueType::Bytes;
         return t;
       }(),
       "sealed value for class 500 epoch 1 did not authenticate"},
      {"other epoch", kName,
       [&] {
         Sealed t = s;
         t.epoch = 0;
         return t;
       }(),
       "sealed value for class 500 epoch 0 did not authenticate"},
      {"epoch without a key", kName,
       [&] {
         Sealed t = s;
         t.epoch = 2;
         return t;
       }(),
       "no key for protection class 500 at epoch 2"},
  };
  for (const auto& [name, a, sealed, text] : cases)
    EXPECT_EQ(unseal_error(a, sealed), text) << name;

  // The key and the seal are unchanged, yet the seal is refused: the scope of the class is checked
  // on opening too, not just on sealing.
  schema.classes[kClassPii].scope = ProtectionScope::Entity;
  EXPECT_EQ(unseal_error(kName, s),
            "protection class 500 uses :db.protect.scope/entity, which this build cannot seal");
  // The timeline still names class 500 and its key is still held, but without the class in the
  // schema there is no key id to build the associated data from.
  schema.classes.erase(kClassPii);
  EXPECT_EQ(unseal_error(kName, s), "protection class 500 is not installed");
}

TEST_F(Seal, OldClassesAndEpochsStayReadable) {
  const DatomValue pay = DatomValue::long_value(90000);
  // Makes pii the current class of salary, so the two seals below carry class 500, first at epoch
  // 1 and then at epoch 0.
  schema.protection.by_attribute[kSalary] = {{1, kClassPii}};
  const Sealed old_class = seal(kSalary, pay);
  schema.classes[kClassPii].current_epoch = 0;
  const Sealed old_epoch = seal(kSalary, pay);
  schema = protected_schema();  // salary now under hr, pii back at epoch 1
  // Both seals must open although new ones would go to hr. This needs pii to stay in the salary
  // timeline and the keys of both its epochs to stay in the key set.
  for (const Sealed& s : {old_class, old_epoch}) {
    auto opened = unseal_value(schema, keys, kSalary, s, interner);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(*opened, pay);
  }
}

TEST_F(Seal, PlaintextDecoderChecksTypeAndShape) {
  const auto str = core::encode_sortable_bytes(DatomValue::str("a/b"));
  const auto sealed =
      core::encode_sortable_bytes(DatomValue::sealed(seal(kName, DatomValue::str("z"))));
  const auto lng = core::encode_sortable_bytes(DatomValue::long_value(5));
  // A bare keyword id, which must be refused even where a Keyword is declared, since keywords
  // travel as text. That is why its expected message names Keyword on both sides.
  const auto kw = core::encode_sortable_bytes(DatomValue::keyword(3));
  // Nesting is checked before the type: the sealed bytes give the same nesting error whether Str
  // or Keyword is declared.
  const std::tuple<std::string, std::string, ValueType, std::string> cases[] = {
      {"empty", "", ValueType::Str,
       "malformed seal plaintext: " + core::decode_sortable("").error().message()},
      {"sealed", sealed, ValueType::Str, "sealed values cannot nest"},
      {"sealed as keyword", sealed, ValueType::Keyword, "sealed values cannot nest"},
      {"long as str", lng, ValueType::Str,
       "seal plaintext holds a Long where the header declares Str"},
      {"keyword id as keyword", kw, ValueType::Keyword,
       "seal plaintext holds a Keyword where the header declares Keyword"},
      {"str as long", str, ValueType::Long,
       "seal plaintext holds a Str where the header declares Long"},
  };
  for (const auto& [name, bytes, declared, text] : cases) {
    auto r = decode_seal_plaintext(bytes, declared, interner);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message(), text) << name;
  }
  // Trailing padding, whatever it holds, is ignored.
  auto padded =
      decode_seal_plaintext(lng + std::string(11, '\0') + "junk", ValueType::Long, interner);
  // The encoding of a value marks its own end, so the decoder stops after the Long and the seal
  // needs no field for the unpadded length.
  ASSERT_TRUE(padded);
  EXPECT_EQ(*padded, DatomValue::long_value(5));
}

}  // namespace
}  // namespace tavoro::db::protect
