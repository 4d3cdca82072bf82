/*
 * Fixes how a published root record is read from text: an optional version header, two required
 * numbers, a group of four current roots, six optional lines and a group of four history roots.
 * The tests vary one part at a time around shared id groups and check the parsed fields or just
 * whether the record is accepted. Required parts fail the whole record, while optional ones fall
 * back to defaults. Round trips through the test support writer tie both directions together.
 */
#include "tavoro/store/root_record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "store_records.hpp"

namespace tavoro::store {
namespace {

std::optional<PublishedRoot> parse(std::string_view text) {
  return parse_published_root({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

const std::string kIdA(64, 'a');
const std::string kIdB(64, 'B');
// Each id line is 65 characters with its newline, which the malformed cases use to cut after the
// third id.
const std::string kIds = kIdA + "\n" + kIdA + "\n" + kIdA + "\n" + kIdA + "\n";
const std::string kNone = "-\n-\n-\n-\n";

IndexRoots roots_of(const std::string& id) {
  // Dereferences without a check, so the id must be 64 hex digits.
  const auto blob = *parse_blob_id(id);
  return {blob, blob, blob, blob};
}

TEST(PublishedRootTest, LegacyRecordWithDefaults) {
  // Without a header the first line is already the leading number, and the version is taken as 1.
  const auto root = parse("7\n12\n" + kIds);
  ASSERT_TRUE(root);
  PublishedRoot expected;
  expected.version = 1;
  expected.leading_number = 7;
  expected.basis_t = 12;
  expected.current_roots = roots_of(kIdA);
  EXPECT_EQ(*root, expected);
}

TEST(PublishedRootTest, FullRecordWithHeader) {
  // Lines end in CRLF up to the first history id and in LF after that. The empty line is the third
  // optional one and leaves aux_id_2 unset; text after the history group is ignored.
  const std::string text = "tavoro-root-v5\r\n+3\r\n40\r\n" + kIds + "aux\r\n-5\r\n\r\n99\r\n" +
                           "-7\r\n8\r\n" + kIdB + "\n" + kIdB + "\n" + kIdB + "\n" + kIdB +
                           "\nignored\n";
  const auto root = parse(text);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->version, 5u);
  EXPECT_EQ(root->leading_number, 3u);
  EXPECT_EQ(root->basis_t, 40u);
  EXPECT_EQ(root->current_roots, roots_of(kIdA));
  EXPECT_EQ(root->aux_id_1, "aux");
  EXPECT_EQ(root->aux_int_1, -5);
  EXPECT_EQ(root->aux_id_2, std::nullopt);
  EXPECT_EQ(root->sequence_hint, 99u);
  EXPECT_EQ(root->aux_int_2, -7);
  EXPECT_EQ(root->aux_uint, 8u);
  // Upper-case digits are accepted and kept.
  ASSERT_TRUE(root->history_roots);
  EXPECT_EQ((*root->history_roots)[0].text(), kIdB);
}

TEST(PublishedRootTest, OptionalLinesThatAreNotNumbersTakeTheirDefaults) {
  // Each number line fails in its own way: letters, a lone sign, a fraction, and a minus sign on
  // an unsigned field. The same text in a required number would reject the record.
  const auto root = parse("1\n2\n" + kNone + "x\nabc\ny\n+\n1.5\n-1\n" + kNone);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->current_roots, std::nullopt);
  EXPECT_EQ(root->aux_id_1, "x");
  EXPECT_EQ(root->aux_int_1, 0);
  EXPECT_EQ(root->aux_id_2, "y");
  EXPECT_EQ(root->sequence_hint, 0u);
  EXPECT_EQ(root->aux_int_2, std::nullopt);
  EXPECT_EQ(root->aux_uint, 0u);
  EXPECT_EQ(root->history_roots, std::nullopt);
}

TEST(PublishedRootTest, CasesAcceptedOrMalformed) {
  // Fills all six optional lines, so whatever follows is read as the history group.
  const std::string six_optional = "-\n0\n-\n0\n\n0\n";
  // Either group must be complete and uniform, four ids or four dashes, but the groups are
  // independent: ids may follow in the history when the current roots are all dashes. The version
  // must fit 32 bits, so 2^32 is rejected.
  const struct {
    std::string text;
    bool accepted;
  } cases[] = {
      {"tavoro-root-v4\n1\n2\n" + kNone, true},
      {"tavoro-root-v5\n1\n2\n" + kNone, false},  // version 5 requires the history group
      {"tavoro-root-v5\n1\n2\n" + kNone + six_optional + kNone, true},
      {"tavoro-root-v0\n1\n2\n" + kNone, true},
      {"tavoro-root-v6\n1\n2\n" + kNone + six_optional + kNone,
       true},                                            // the version is the caller's to judge
      {"tavoro-root-v4\n1\n2\n" + kNone + "-\n", true},  // the text may end among optional lines
      {"tavoro-root-v\n1\n2\n" + kNone, false},
      {"tavoro-root-v+4\n1\n2\n" + kNone, true},
      {"tavoro-root-v 4\n1\n2\n" + kNone, false},
      {"tavoro-root-v4294967296\n1\n2\n" + kNone, false},
      {"tavoro-root-v4\n1\n", false},
      {"tavoro-root-v4\n", false},
      {"", false},
      {"1\n", false},
      {"1\n+12\n" + kNone, true},
      {"1\n-12\n" + kNone, false},
      {"1\n 12\n" + kNone, false},
      {"1\nabc\n" + kNone, false},
      {"1\n12\r\r\n" + kNone, false},  // the CR that stays makes the number invalid
      {"1\n12\n-\n-\n-\n", false},
      {"1\n12\n-\n-\n-\n" + kIdA + "\n", false},  // a group mixes "-" and ids
      {"1\n12\n" + kIds.substr(0, 65 * 3) + std::string(63, 'a') + "\n", false},
      {"1\n12\n" + kIds.substr(0, 65 * 3) + std::string(63, 'a') + "g\n", false},
      {"1\n12\n" + kNone + six_optional + "-\n", false},  // one to three history lines
      {"1\n12\n" + kNone + six_optional + "-\n-\n-\n", false},
      {"1\n12\n" + kNone + six_optional + kIds, true},
      {"1\n12\n" + kNone + six_optional + "-\n-\n-\n" + kIdA + "\n", false},
      {"1\n12\n" + kNone + "\xff\n", false},  // not UTF-8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse(c.text).has_value(), c.accepted) << c.text;
  }
}

TEST(PublishedRootTest, CrLfReadsAsLf) {
  const std::string lf = "tavoro-root-v3\n1\n2\n" + kIds + "a\n1\nb\n2\n3\n4\n" + kNone;
  std::string crlf;
  for (const char c : lf)
    crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  // Needed because two failed parses would also compare equal on the next line.
  ASSERT_TRUE(parse(lf));
  EXPECT_EQ(parse(crlf), parse(lf));
}

TEST(PublishedRootTest, WriterRoundTrips) {
  PublishedRoot root;
  // Version 5 makes the history group mandatory, so it is filled in below.
  root.version = 5;
  root.leading_number = 1;
  root.basis_t = 1000;
  root.current_roots = roots_of(kIdA);
  root.aux_id_1 = "x";
  // The extremes of both 64-bit types must survive as text. The zero in aux_int_2 must also come
  // back as a value, distinct from unset.
  root.aux_int_1 = INT64_MIN;
  root.sequence_hint = UINT64_MAX;
  root.aux_int_2 = 0;
  root.history_roots = roots_of(kIdB);
  EXPECT_EQ(parse(test_support::write_published_root(root)), root);

  // Sets only the leading number, so the writer has to produce text that restores the defaults of
  // every other field.
  PublishedRoot legacy;
  legacy.leading_number = 2;
  EXPECT_EQ(parse(test_support::write_published_root(legacy)), legacy);
}

}  // namespace
}  // namespace tavoro::store
