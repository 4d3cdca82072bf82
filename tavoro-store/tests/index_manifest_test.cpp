/*
 * Checks two readers of stored bytes: a text manifest with a magic line and then one child id per
 * line, and a binary segment whose records each follow an 8-byte length. Hand-built input goes in,
 * and either the parsed value or the complete error is compared, so the message wording is fixed
 * here too. The round trips depend on the test support writers keeping to the same formats as the
 * readers.
 */
#include "tavoro/store/index_manifest.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "store_records.hpp"

namespace tavoro::store {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

const std::string kMagic = "tavoro-index-manifest-v1";
// Mixes lower and upper case, so a parser that folded the case of ids would fail the comparisons.
const std::string kChild = std::string(32, 'a') + std::string(32, 'F');

TEST(IndexManifestTest, MagicLooksAtTheFirst24BytesOnly) {
  EXPECT_TRUE(has_index_manifest_magic(bytes_of(kMagic)));
  // The probe compares a prefix only; the parser needs the whole first line to match and rejects
  // this same first line in the failure table.
  EXPECT_TRUE(has_index_manifest_magic(bytes_of(kMagic + "2")));
  EXPECT_FALSE(has_index_manifest_magic(bytes_of(kMagic.substr(0, 23))));
  EXPECT_FALSE(has_index_manifest_magic(bytes_of("x" + kMagic)));
  EXPECT_FALSE(has_index_manifest_magic({}));
}

TEST(IndexManifestTest, ParsesChildrenInOrderKeepingTheirCase) {
  const auto other = std::string(64, '0');
  const auto manifest = parse_index_manifest(bytes_of(kMagic + "\r\n" + kChild + "\r\n" + other));
  ASSERT_TRUE(manifest) << manifest.error().message();
  ASSERT_EQ(manifest->children.size(), 2u);
  EXPECT_EQ(manifest->children[0].text(), kChild);
  EXPECT_EQ(manifest->children[1].text(), other);

  const auto empty = parse_index_manifest(bytes_of(kMagic + "\n"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->children.empty());
  EXPECT_TRUE(parse_index_manifest(bytes_of(kMagic)));
}

TEST(IndexManifestTest, Failures) {
  // One final newline is fine, but a second adds an empty line that is read as a child id. The
  // other id rows miss 64 hex digits by length (63 or 65 characters) or by the letter g. The last
  // row shows that encoding is checked before ids, since the stray byte would fail as an id too.
  const struct {
    std::string text;
    std::string reason;
  } cases[] = {
      {"", "missing magic"},
      {kMagic + "2\n" + kChild, "missing magic"},
      {kMagic + " \n", "missing magic"},
      {kMagic.substr(0, 23) + "\n", "missing magic"},
      {kMagic + "\n\n" + kChild, "invalid child id"},
      {kMagic + "\n" + kChild + "\n\n", "invalid child id"},
      {kMagic + "\n" + kChild.substr(1), "invalid child id"},
      {kMagic + "\n" + kChild + "0", "invalid child id"},
      {kMagic + "\n" + kChild + " ", "invalid child id"},
      {kMagic + "\n" + kChild.substr(1) + "g", "invalid child id"},
      {kMagic + "\n" + kChild + "\n\xff", "not UTF-8"},
  };
  for (const auto& c : cases) {
    const auto result = parse_index_manifest(bytes_of(c.text));
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error().kind, StoreErrorKind::Io);
    EXPECT_EQ(result.error().message(), "store I/O failed: malformed index manifest: " + c.reason)
        << c.text;
    EXPECT_EQ(result.error().code, other_io_error());
  }
}

TEST(IndexManifestTest, WriterRoundTrips) {
  const IndexManifest manifest{{*parse_blob_id(kChild), *parse_blob_id(std::string(64, 'e'))}};
  EXPECT_EQ(parse_index_manifest(bytes_of(test_support::write_index_manifest(manifest))), manifest);
}

TEST(SegmentRecordsTest, SplitsRecords) {
  EXPECT_EQ(parse_segment_records({}), std::vector<Bytes>{});
  // Eight zero bytes are a length of 0, hence one empty record, whereas empty input holds no
  // record.
  EXPECT_EQ(parse_segment_records(Bytes(8, 0)), std::vector<Bytes>{Bytes{}});

  const std::vector<Bytes> records{{1, 2, 3}, {}, Bytes(300, 7)};
  const Bytes segment = test_support::write_segment(records);
  // Three 8-byte lengths plus payloads of 3, 0 and 300 bytes give 327.
  EXPECT_EQ(segment.size(), 3 * 8 + 303u);
  EXPECT_EQ(parse_segment_records(segment), records);
}

TEST(SegmentRecordsTest, TruncatedSegments) {
  // The length is big-endian: it promises 10 bytes, and only 9 follow.
  Bytes ten_then_nine{0, 0, 0, 0, 0, 0, 0, 10};
  ten_then_nine.resize(8 + 9, 1);
  Bytes huge_length(8, 0xff);  // 2^64 - 1: must not wrap past the end
  huge_length.push_back(0);
  Bytes near_wrap{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xf9, 0};  // 8 + L wraps to 1
  // A complete 9-byte record does not rescue the segment: the 3 bytes left over cannot hold a
  // length, so the whole parse fails.
  Bytes good_then_short = test_support::write_segment(std::vector<Bytes>{{1}});
  good_then_short.insert(good_then_short.end(), {0, 0, 0});

  for (const Bytes& segment :
       {Bytes(7, 0), ten_then_nine, huge_length, near_wrap, good_then_short}) {
    const auto result = parse_segment_records(segment);
    ASSERT_FALSE(result) << segment.size();
    EXPECT_EQ(result.error().kind, StoreErrorKind::Io);
    EXPECT_EQ(result.error().message(), "store I/O failed: truncated segment");
    EXPECT_EQ(result.error().code, other_io_error());
  }
}

}  // namespace
}  // namespace tavoro::store
