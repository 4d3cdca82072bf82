/*
 * Fixes the text format of the key manifest, its validation rules and the exact error for each
 * defect. The text runs in a set order: version header, key-encryption key, a count with that many
 * storage-key lines, then a count with that many class lines. Tests pass literal text, or text
 * assembled by a small builder, through one parse helper and compare the resulting structure or
 * message. Many inputs hold more than one defect, so the tables also fix which check comes first.
 */
#include "tavoro/store/key_manifest.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavoro::store {
namespace {

// Takes the length from the view, so the bytes need no terminator; the span borrows them only for
// the duration of the call.
std::expected<KeyManifest, StoreError> parse(std::string_view text) {
  return parse_key_manifest(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// A manifest with the given storage-key and class lines under a version 1 header.
std::string manifest(const std::vector<std::string>& storage,
                     const std::vector<std::string>& classes) {
  // Both counts come from the vector sizes, so a manifest built here cannot fail on a wrong count
  // and gets as far as the validation rules.
  std::string text = "tavoro-keys-v1\nkek:main\n" + std::to_string(storage.size()) + "\n";
  for (const auto& line : storage)
    text += line + "\n";
  text += std::to_string(classes.size()) + "\n";
  for (const auto& line : classes)
    text += line + "\n";
  return text;
}

TEST(KeyManifest, ParsesEveryField) {
  // Mixes what the parser tolerates: a plus sign on numbers, CRLF beside LF, and no newline at the
  // end. Storage-key columns are epoch, KEK epoch, algorithm, state, timestamp, basis, live-object
  // count and wrapped key in hex, so 0aFf becomes the bytes 0x0a and 0xff. The space that ends the
  // second line leaves an empty last column, read as an empty wrapped key. Class lines ignore
  // columns after the third, while storage-key lines reject them.
  const std::string text =
      "tavoro-keys-v+1\r\n"
      "kek:main\r\n"
      "+2\n"
      "1 7 aes-256 retired -5 10 +3 0aFf\r\n"
      "2 8 aes-256 active 1700000000 10 0 \n"
      "2\n"
      "4 1 class:a\n"
      "9 +2 class:b extra columns ignored";
  auto parsed = parse(text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  const KeyManifest expected{
      .key_encryption_key = "kek:main",
      .storage_keys = {{1, 7, StorageKeyState::Retired, -5, 10, 3, {0x0a, 0xff}},
                       {2, 8, StorageKeyState::Active, 1700000000, 10, 0, {}}},
      .class_keys = {{4, 1, "class:a"}, {9, 2, "class:b"}},
  };
  EXPECT_EQ(*parsed, expected);
}

TEST(KeyManifest, EmptyListsAndOlderFormat) {
  // Version 0 is read like version 1, and leading zeros are allowed in the version and in counts.
  // Each variant must give the same manifest with both lists empty, whether or not a newline
  // follows the last count.
  for (const char* text : {"tavoro-keys-v1\nk\n0\n0", "tavoro-keys-v1\nk\n0\n0\n",
                           "tavoro-keys-v0\nk\n0\n0\r\n", "tavoro-keys-v001\nk\n00\n0"}) {
    auto parsed = parse(text);
    ASSERT_TRUE(parsed.has_value()) << text << ": " << parsed.error().message();
    EXPECT_EQ(*parsed, (KeyManifest{.key_encryption_key = "k"}));
  }
}

TEST(KeyManifest, RejectsEachDefectWithItsMessage) {
  // A valid storage-key line, used where the defect has to lie elsewhere: in the count, after the
  // last column or among the class lines.
  const std::string good = "1 1 aes-256 active 0 10 0 00";
  const std::string header = "tavoro-keys-v1\nk\n";
  // Counts decide how lines are read. With a count of 2 and one good line, the following 0, which
  // would have been the class count, is taken as a second storage key and is truncated. A count of
  // 2^64 - 1 still fits, so there it is the lines running out that fails; 2^64 does not fit and
  // counts as missing. An empty line has one empty column, which gives an invalid epoch, and a
  // doubled space likewise makes an empty column.
  const struct {
    std::string text;
    // Validation goes in a fixed order: storage-key epochs, their bases, class ids, then the
    // number of active keys. The row with bases 20 and 10, classes 2 and 1 and two active keys
    // breaks three rules and must report the bases. With the bases equal, the same classes are
    // reported ahead of the two active keys. A retiring key does not count as active.
    std::string message;
  } cases[] = {
      // Encoding and header.
      {"tavoro-keys-v1\n\xff\n0\n0", "invalid key manifest: manifest is not UTF-8"},
      {"tavoro-keys-v1\n\xed\xa0\x80\n0\n0", "invalid key manifest: manifest is not UTF-8"},
      {"", "invalid key manifest: missing manifest header"},
      {"tavoro-keys-v", "invalid key manifest: missing manifest header"},
      {"tavoro-keys-vx", "invalid key manifest: missing manifest header"},
      {"tavoro-keys-v-1", "invalid key manifest: missing manifest header"},
      {"tavoro-keys-v++1", "invalid key manifest: missing manifest header"},
      {"tavoro-keys-v 1", "invalid key manifest: missing manifest header"},
      {"tavoro-keys-v4294967296\nk\n0\n0", "invalid key manifest: missing manifest header"},
      {"tavoro-keys-v2\nk\n0\n0", "key manifest format 2 is newer than supported format 1"},
      {"tavoro-keys-v2", "key manifest format 2 is newer than supported format 1"},
      // Key-encryption key and counts.
      {"tavoro-keys-v1", "invalid key manifest: missing key-encryption key"},
      {"tavoro-keys-v1\n", "invalid key manifest: missing key-encryption key"},
      {"tavoro-keys-v1\n\n0\n0", "storage key unavailable: key identity must not be empty"},
      {header, "invalid key manifest: missing entry count"},
      {header + "\n0", "invalid key manifest: missing entry count"},
      {header + "-0\n0", "invalid key manifest: missing entry count"},
      {header + "18446744073709551616\n0", "invalid key manifest: missing entry count"},
      {header + "0\n", "invalid key manifest: missing entry count"},
      {header + "0\nx", "invalid key manifest: missing entry count"},
      // Storage-key lines, column by column.
      {header + "2\n" + good + "\n0", "invalid key manifest: truncated storage key"},
      {header + "18446744073709551615\n" + good, "invalid key manifest: truncated storage key"},
      {header + "1\n1\n0", "invalid key manifest: truncated storage key"},
      {header + "1\n1 1 aes-256 active 0 10 0\n0", "invalid key manifest: truncated storage key"},
      {header + "1\n\n0", "invalid key manifest: invalid storage-key epoch"},
      {header + "1\n4294967296 1 aes-256 active 0 0 0 00\n0",
       "invalid key manifest: invalid storage-key epoch"},
      {header + "1\n1 -1 aes-256 active 0 0 0 00\n0", "invalid key manifest: invalid KEK epoch"},
      {header + "1\n1  1 aes-256 active 0 0 0 00\n0", "invalid key manifest: invalid KEK epoch"},
      {header + "1\n1 1 aes-128 active 0 0 0 00\n0",
       "unsupported storage encryption algorithm \"aes-128\""},
      {header + "1\n1 1 AES-256 active 0 0 0 00\n0",
       "unsupported storage encryption algorithm \"AES-256\""},
      {header + "1\n1 1 a\"\tb active 0 0 0 00\n0",
       "unsupported storage encryption algorithm \"a\\\"\\tb\""},
      {header + "1\n1 1 aes-256 Active 0 0 0 00\n0",
       "invalid key manifest: invalid storage-key state"},
      {header + "1\n1 1 aes-256 active +-1 0 0 00\n0",
       "invalid key manifest: invalid storage-key timestamp"},
      {header + "1\n1 1 aes-256 active 9223372036854775808 0 0 00\n0",
       "invalid key manifest: invalid storage-key timestamp"},
      {header + "1\n1 1 aes-256 active 0 -1 0 00\n0",
       "invalid key manifest: invalid storage-key basis"},
      {header + "1\n1 1 aes-256 active 0 0 1e3 00\n0",
       "invalid key manifest: invalid live-object count"},
      {header + "1\n1 1 aes-256 active 0 0 0 0aF\n0",
       "invalid key manifest: wrapped key is not hex"},
      {header + "1\n1 1 aes-256 active 0 0 0 +0\n0",
       "invalid key manifest: wrapped key is not hex"},
      {header + "1\n1 1 aes-256 active 0 0 0 0g\n0",
       "invalid key manifest: wrapped key is not hex"},
      {header + "1\n" + good + " \n0", "invalid key manifest: trailing storage-key field"},
      {header + "1\n" + good + " x\n0", "invalid key manifest: trailing storage-key field"},
      // Class lines.
      {header + "0\n2\n1 1 c\n", "invalid key manifest: truncated class key"},
      {header + "0\n1\n1\n", "invalid key manifest: truncated class key"},
      {header + "0\n1\n1 1\n", "invalid key manifest: truncated class key"},
      {header + "0\n1\nx 1 c\n", "invalid key manifest: invalid class id"},
      {header + "0\n1\n1 4294967296 c\n", "invalid key manifest: invalid class epoch"},
      {header + "0\n1\n1 1 \n", "storage key unavailable: key identity must not be empty"},
      {header + "0\n1\n1 1  c\n", "storage key unavailable: key identity must not be empty"},
      {header + "0\n1\n1 1 c\n\n",
       "invalid key manifest: trailing content after the class entries"},
      {header + "0\n0\nmore", "invalid key manifest: trailing content after the class entries"},
      // Validation.
      {manifest({"1 1 aes-256 retired 0 10 0 00", "1 1 aes-256 active 0 10 0 00"}, {}),
       "invalid key manifest: storage-key epochs are not strictly ascending"},
      {manifest({"2 1 aes-256 retired 0 10 0 00", "1 1 aes-256 active 0 30 0 00"}, {}),
       "invalid key manifest: storage-key epochs are not strictly ascending"},
      {manifest({"1 1 aes-256 retired 0 20 0 00", "2 1 aes-256 active 0 10 0 00"}, {}),
       "invalid key manifest: storage-key epochs are not ordered in t"},
      {manifest({"1 1 aes-256 active 0 20 0 00", "2 1 aes-256 active 0 10 0 00"},
                {"2 1 c", "1 1 c"}),
       "invalid key manifest: storage-key epochs are not ordered in t"},
      {manifest({good}, {"2 1 c", "2 1 d"}),
       "invalid key manifest: class entries are not strictly ascending"},
      {manifest({"1 1 aes-256 active 0 10 0 00", "2 1 aes-256 active 0 10 0 00"},
                {"2 1 c", "1 1 c"}),
       "invalid key manifest: class entries are not strictly ascending"},
      {manifest({"1 1 aes-256 retiring 0 10 0 00", "2 1 aes-256 retired 0 10 0 00"}, {}),
       "invalid key manifest: no active storage-key epoch"},
      {manifest({"1 1 aes-256 active 0 10 0 00", "2 1 aes-256 active 0 10 0 00"}, {}),
       "invalid key manifest: more than one active storage-key epoch"},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    // Compares the entire message, including the escaped quote and tab of an unknown algorithm
    // name, so rewording an error means changing this table.
    EXPECT_EQ(parsed.error().message(), c.message) << c.text;
  }
}

TEST(KeyManifest, ValidationAllowsEqualBasesAndUnorderedClassEpochs) {
  // Bases may repeat (10 and 10) because only a decrease is refused. Class lines are ordered by id
  // alone, so ids 1 and 2 pass although their epochs go from 5 down to 1.
  auto parsed = parse(manifest({"1 1 aes-256 retired 0 10 0 00", "2 1 aes-256 active 0 10 0 00"},
                               {"1 5 c", "2 1 d"}));
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  EXPECT_EQ(parsed->storage_keys.size(), 2u);
}

TEST(KeyManifest, ErrorKindsCarryTheirPayload) {
  // Nothing follows the header, yet the error is about the version: it is judged before the other
  // lines are looked for. A caller can read both the found and the supported format from the
  // error.
  const auto too_new = parse("tavoro-keys-v7\n");
  ASSERT_EQ(too_new.error().kind, StoreErrorKind::KeyManifestTooNew);
  EXPECT_EQ(too_new.error().number, 7u);
  EXPECT_EQ(too_new.error().supported, 1u);
  const auto algorithm = parse("tavoro-keys-v1\nk\n1\n1 1 aes-128 active 0 0 0 00\n0");
  ASSERT_EQ(algorithm.error().kind, StoreErrorKind::UnsupportedAlgorithm);
  // The payload holds the bare name; the quotes and escapes are added only in the message.
  EXPECT_EQ(algorithm.error().name, "aes-128");
  const auto empty_id = parse("tavoro-keys-v1\n\n0\n0");
  ASSERT_EQ(empty_id.error().kind, StoreErrorKind::StorageKeyUnavailable);
  EXPECT_EQ(empty_id.error().key, core::KeyMaterialError::empty_key_identity());
  EXPECT_EQ(key_manifest_root_name("sales db"), "keys:sales db");
}

}  // namespace
}  // namespace tavoro::store
