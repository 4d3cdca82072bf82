/*
 * Exercises the two-part keyword interner. Main ids count up from 0 and live in each interner's
 * own maps, while local ids start at kLocalKeywordIdBase and live in a part that copies share. The
 * tests follow keywords through both parts, also from several threads, and check which id wins
 * when a keyword is in both.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tavoro/core/keyword_interner.hpp"

namespace tavoro::core {
namespace {

const Keyword kA = make_keyword(std::nullopt, "a");
const Keyword kB = make_keyword("ns", "b");
const Keyword kC = make_keyword("ns", "c");

TEST(KeywordInterner, MainIdsInOrderOfFirstAppearance) {
  KeywordInterner in;
  EXPECT_EQ(intern_keyword(in, kA), 0u);
  EXPECT_EQ(intern_keyword(in, kB), 1u);
  EXPECT_EQ(intern_keyword(in, kA), 0u);
  // Two ids were handed out by three calls; the repeated kA did not advance the counter.
  EXPECT_EQ(in.next, 2u);
  EXPECT_EQ(keyword_for_id(in, 1), kB);
  EXPECT_EQ(keyword_id(in, kA), 0u);
  // Unknown lookups answer absent and create nothing.
  EXPECT_EQ(keyword_id(in, kC), std::nullopt);
  EXPECT_EQ(keyword_for_id(in, 7), std::nullopt);
  EXPECT_EQ(keyword_for_id(in, kLocalKeywordIdBase), std::nullopt);
  EXPECT_EQ(in.by_id.size(), 2u);
  EXPECT_TRUE(in.local->with([](LocalKeywords& l) { return l.by_id.empty(); }));
}

TEST(KeywordInterner, LocalIdsAreSharedByCopies) {
  KeywordInterner in;
  intern_keyword(in, kA);
  const KeywordInterner copy = in;
  // A main keyword never enters the local part.
  EXPECT_EQ(intern_local_keyword(copy, kA), 0u);
  // The first local id is 2^56, written out so that a changed base is noticed.
  EXPECT_EQ(intern_local_keyword(copy, kB), 72057594037927936u);
  EXPECT_EQ(intern_local_keyword(copy, kC), kLocalKeywordIdBase + 1);
  // The id given through the copy is found through the original, since both use the same local
  // part.
  EXPECT_EQ(intern_local_keyword(in, kB), kLocalKeywordIdBase);
  EXPECT_EQ(keyword_for_id(in, kLocalKeywordIdBase + 1), kC);

  // Entered into the main maps of a newer copy, the keyword answers its main id there, while
  // its old local id still resolves.
  KeywordInterner grown = in;
  // Only grown gains the main entry, with id 1 as its next free number. The original still answers
  // kB with the local id, as main maps are not shared.
  EXPECT_EQ(intern_keyword(grown, kB), 1u);
  EXPECT_EQ(keyword_id(grown, kB), 1u);
  EXPECT_EQ(keyword_id(in, kB), kLocalKeywordIdBase);
  EXPECT_EQ(keyword_for_id(grown, kLocalKeywordIdBase), kB);
  EXPECT_EQ(intern_local_keyword(grown, kB), 1u);
}

TEST(KeywordInterner, ConcurrentLocalInterningGivesOneIdPerKeyword) {
  const KeywordInterner in;
  std::vector<std::thread> threads;
  std::vector<std::vector<std::uint64_t>> ids(4);
  for (int t = 0; t < 4; ++t) {
    // The outer vector is sized beforehand and each thread appends only to its own inner one, so
    // just the interner is contended. The index t is captured by value because the loop goes on
    // changing it.
    threads.emplace_back([&in, &ids, t] {
      for (int i = 0; i < 200; ++i) {
        ids[t].push_back(intern_local_keyword(in, make_keyword("k", std::to_string(i))));
      }
    });
  }
  for (auto& th : threads)
    th.join();
  for (int t = 1; t < 4; ++t)
    EXPECT_EQ(ids[t], ids[0]);
  // Exactly 200 entries means that no race gave a keyword a second id.
  EXPECT_EQ(in.local->with([](LocalKeywords& l) { return l.by_id.size(); }), 200u);
}

TEST(KeywordInterner, DebugRendering) {
  // One keyword in each part keeps the expected text independent of map ordering.
  KeywordInterner in;
  intern_keyword(in, kB);
  intern_local_keyword(in, kA);
  std::string out;
  debug_keyword_interner(in, out);
  EXPECT_EQ(out,
            "KeywordInterner { by_keyword: {Keyword { namespace: Some(\"ns\"), name: \"b\" }: 0}, "
            "by_id: {0: Keyword { namespace: Some(\"ns\"), name: \"b\" }}, next: 1, local: "
            "LocalKeywords { by_keyword: {Keyword { namespace: None, name: \"a\" }: "
            "72057594037927936}, by_id: {72057594037927936: Keyword { namespace: None, name: "
            "\"a\" }} } }");
}

}  // namespace
}  // namespace tavoro::core
