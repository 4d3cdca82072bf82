#include "list_pump.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "plugin_test_support.hpp"

namespace tavoro::store_plugin {
namespace {

using namespace testing;
using store::BlobId;
using store::BlobIdItem;
using store::Bytes;
using store::SharedStore;

// What a listing delivered: each id's text, or the error's message.
std::vector<std::string> drain(store::BlobIdStream stream) {
  return run([](store::BlobIdStream s) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    while (std::optional<BlobIdItem> item = co_await s.next()) {
      out.push_back(*item ? std::string((*item)->text()) : item->error().message());
    }
    co_return out;
  }(std::move(stream)));
}

// Fills the named store with `count` blobs and gives their ids in the plugin's listing order.
std::vector<std::string> fill(const std::string& name, int count) {
  SharedStore s = open_test_store("{\"name\":\"" + name + "\"}");
  std::vector<std::string> ids;
  for (int i = 0; i < count; ++i) {
    std::string text = name + " blob " + std::to_string(i);
    ids.emplace_back(run(s->put(Bytes(text.begin(), text.end()))).value().text());
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

store::BlobIdStream listing(const std::string& config) {
  SharedStore s = open_test_store(config);
  auto stream = run(s->list_open());
  EXPECT_TRUE(stream.has_value());
  // The store goes here; the listing keeps what it needs.
  return std::move(*stream);
}

class ListPumpTest : public ::testing::Test {
 protected:
  void TearDown() override { expect_everything_returned(); }
};

TEST_F(ListPumpTest, DeliversEveryIdInBatchesOfAtMost64) {
  std::vector<std::string> ids = fill("list-130", 130);
  std::uint64_t calls_before = plugin_counts().next_calls;
  EXPECT_EQ(drain(listing("{\"name\":\"list-130\",\"pending\":true}")), ids);
  // 64, 64 and 2 ids, then the empty list that ends the listing.
  EXPECT_EQ(plugin_counts().next_calls - calls_before, 4u);
  EXPECT_EQ(plugin_counts().largest_max, 64u);
}

TEST_F(ListPumpTest, AnInvalidIdFailsOnlyItsEntry) {
  std::vector<std::string> ids = fill("list-3", 3);
  std::vector<std::string> expected = ids;
  expected.insert(
      expected.begin() + 1,
      "storage backend \"plugin-test\" failed: plugin listed invalid blob id not-an-id");
  EXPECT_EQ(drain(listing("{\"list_invalid\":\"not-an-id\",\"name\":\"list-3\"}")), expected);
}

// A failing next ends the listing with its error; so does a panicking one, which nobody awaits and
// which must not pass for the end of a complete listing.
TEST_F(ListPumpTest, AFailingNextIsTheLastItem) {
  std::vector<std::string> ids = fill("list-fail", 70);
  struct Case {
    std::string config;
    std::string last;
  };
  const Case cases[] = {
      {"{\"name\":\"list-fail\",\"next_error\":\"cursor broke\"}", "cursor broke"},
      {"{\"name\":\"list-fail\",\"next_panic\":true}", "FFI future panicked"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> expected(ids.begin(), ids.begin() + 64);
    expected.push_back("storage backend \"plugin-test\" failed: " + c.last);
    EXPECT_EQ(drain(listing(c.config)), expected);
  }
}

TEST_F(ListPumpTest, AReaderThatGoesAwayEndsTheTask) {
  fill("list-gone", 130);
  std::uint64_t calls_before = plugin_counts().next_calls;
  {
    store::BlobIdStream stream = listing("{\"name\":\"list-gone\"}");
    auto first = run(stream.next());
    ASSERT_TRUE(first && first->has_value());
  }
  // The cursor is dropped once a send finds the reader gone; at most the batch in hand when the
  // reader left was asked for after the first.
  expect_everything_returned();
  EXPECT_LE(plugin_counts().next_calls - calls_before, 2u);
}

}  // namespace
}  // namespace tavoro::store_plugin
