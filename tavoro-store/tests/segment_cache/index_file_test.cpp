#include <gtest/gtest.h>

#include <string>

#include "tavoro/store/segment_cache/index_file.hpp"

namespace tavoro::store {
namespace {

const std::string kA(64, 'a');
const std::string kB = std::string(63, 'B') + "0";

BlobId id(const std::string& text) {
  return *parse_blob_id(text);
}

// A recorded index from id texts.
RecordedIndex recorded(std::initializer_list<std::pair<std::string, std::uint64_t>> entries) {
  RecordedIndex index;
  for (const auto& [text, generation] : entries)
    index.emplace(id(text), generation);
  return index;
}

TEST(IndexFile, AcceptsTheWrittenFormAndItsLooseVariants) {
  struct Case {
    std::string text;
    RecordedIndex expected;
  };
  const Case cases[] = {
      {"", recorded({})},
      {kA + " 10 5\n", recorded({{kA, 5}})},
      {kA + " 10 5", recorded({{kA, 5}})},                    // last line without LF
      {"  " + kA + "\t 10  \t+5 \r\n", recorded({{kA, 5}})},  // runs of blanks, plus sign, CR LF
      {kB + " 0 18446744073709551615\n", recorded({{kB, 18446744073709551615ull}})},
      {kA + " 1 5\n" + kB + " 2 6\n" + kA + " 3 9\n",
       recorded({{kA, 9}, {kB, 6}})},  // later line wins
  };
  for (const Case& c : cases) {
    auto parsed = parse_index_file(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(*parsed, c.expected) << c.text;
  }
}

TEST(IndexFile, RefusesMalformedLines) {
  const std::string cases[] = {
      kA + " 10 5 7\n",                   // a fourth column
      std::string(63, 'a') + " 10 5\n",   // 63 digits
      std::string(63, 'a') + "g 10 5\n",  // not hexadecimal
      kA + " ten 5\n",                    // size of letters
      kA + " 10\n",                       // two columns
      kA + " 10 5\n\n",                   // a blank line
      kA + " 10 5\n  \t\n",               // a line of blanks
      kA + " + 5\n",                      // a sign without digits
      kA + " -1 5\n",                     // negative
      kA + " 10 18446744073709551616\n",  // one past 64 bits
      kA + " 10 5\xc2\xa0\n",             // a non-ASCII blank is not a separator
  };
  for (const std::string& text : cases) {
    auto parsed = parse_index_file(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error().code, std::errc::bad_message);
  }
  EXPECT_EQ(parse_index_file(kA + " 1 1\nxx\n").error().text,
            "malformed segment cache index line 2");
}

TEST(IndexFile, RendersSortedLinesThatReadBack) {
  CacheIndex index{{id(kB), {20, 7}}, {id(kA), {10, 3}}};
  std::string text = render_index_file(index);
  // Upper-case digits sort before lower-case ones: ids order by their bytes.
  EXPECT_EQ(text, kB + " 20 7\n" + kA + " 10 3\n");
  EXPECT_EQ(*parse_index_file(text), recorded({{kA, 3}, {kB, 7}}));
}

TEST(IndexFile, ChargeAddsOverheadAndSaturates) {
  EXPECT_EQ(entry_charge(0), 96u);
  EXPECT_EQ(entry_charge(20), 116u);
  EXPECT_EQ(entry_charge(UINT64_MAX - 96), UINT64_MAX);
  EXPECT_EQ(entry_charge(UINT64_MAX - 95), UINT64_MAX);
}

}  // namespace
}  // namespace tavoro::store
