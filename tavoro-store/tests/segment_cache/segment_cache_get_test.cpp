#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "cache_test_support.hpp"
#include "tavoro/runtime/async_mutex.hpp"
#include "tavoro/runtime/block_on.hpp"
#include "tavoro/runtime/executor.hpp"
#include "tavoro/store/segment_cache/segment_cache.hpp"

namespace tavoro::store {
namespace {

using namespace tavoro::store::testing;
using GetResult = std::expected<SegmentBytes, StoreError>;

// Storage behind the cache: the segments it holds, how often it was asked, and an optional gate
// every load waits at while the test holds it.
struct FakeStorage {
  std::map<BlobId, Bytes> segments;
  std::atomic<int> loads{0};
  std::optional<StoreError> failure;
  runtime::AsyncMutex gate;
};

SegmentLoader loader_of(std::shared_ptr<FakeStorage> storage) {
  return [storage](BlobId id) -> asio::awaitable<std::expected<std::optional<Bytes>, StoreError>> {
    storage->loads += 1;
    auto passing = storage->gate.lock();
    runtime::AsyncMutexGuard passed = co_await std::move(passing);
    if (storage->failure) co_return std::unexpected(*storage->failure);
    auto found = storage->segments.find(id);
    if (found == storage->segments.end()) co_return std::optional<Bytes>();
    co_return std::optional<Bytes>(found->second);
  };
}

GetResult get(SegmentCache& cache, const BlobId& id, const std::shared_ptr<FakeStorage>& storage) {
  return runtime::block_on(cache.get(id, loader_of(storage)));
}

TEST(SegmentCacheGet, MemoryThenDiskThenStorage) {
  ScratchDir dir;
  const Segment a = make_segment(1000, 1);
  auto storage = std::make_shared<FakeStorage>();
  storage->segments[a.id] = a.bytes;
  {
    auto cache = open_cache(dir.path(), 1 << 20, 1 << 16);
    const GetResult loaded = get(*cache, a.id, storage);
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ(**loaded, a.bytes);
    EXPECT_EQ(storage->loads.load(), 1);
    EXPECT_EQ(cache->stats()->admissions.load(), 1u);

    const GetResult again = get(*cache, a.id, storage);
    ASSERT_TRUE(again && *again);
    EXPECT_EQ(*again, *loaded);  // the memory tier's copy, not a new one
    EXPECT_EQ(storage->loads.load(), 1);
    EXPECT_EQ(cache->stats()->memory_hits.load(), 1u);
  }
  // A new cache over the same directory starts with an empty memory tier: the disk tier answers,
  // and keeps the segment in memory for the next read.
  auto cache = open_cache(dir.path(), 1 << 20, 1 << 16);
  for (int round = 0; round < 2; ++round) {
    const GetResult read = get(*cache, a.id, storage);
    ASSERT_TRUE(read && *read);
    EXPECT_EQ(**read, a.bytes);
  }
  EXPECT_EQ(storage->loads.load(), 1);
  EXPECT_EQ(cache->stats()->disk_hits.load(), 1u);
  EXPECT_EQ(cache->stats()->memory_hits.load(), 1u);
}

TEST(SegmentCacheGet, AbsentSegmentsAndLoaderFailuresAreNotCached) {
  ScratchDir dir;
  const Segment a = make_segment(100, 1);
  auto storage = std::make_shared<FakeStorage>();
  auto cache = open_cache(dir.path(), 1 << 20, 1 << 16);

  const GetResult absent = get(*cache, a.id, storage);
  ASSERT_TRUE(absent);
  EXPECT_EQ(*absent, nullptr);

  storage->failure = StoreError::backend_failed("s3", "timeout");
  const GetResult failed = get(*cache, a.id, storage);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), *storage->failure);

  storage->failure.reset();
  storage->segments[a.id] = a.bytes;
  const GetResult loaded = get(*cache, a.id, storage);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(storage->loads.load(), 3);
  EXPECT_EQ(cache->stats()->admissions.load(), 1u);
}

TEST(SegmentCacheGet, ConcurrentMissesShareOneLoad) {
  ScratchDir dir;
  const Segment a = make_segment(1000, 1);
  auto storage = std::make_shared<FakeStorage>();
  storage->segments[a.id] = a.bytes;
  auto cache = open_cache(dir.path(), 1 << 20, 1 << 16);

  // The first load waits at the gate until both reads have missed both tiers and joined it.
  auto closing = storage->gate.lock();
  std::optional<runtime::AsyncMutexGuard> closed = runtime::block_on(std::move(closing));
  std::future<GetResult> reads[2];
  for (auto& read : reads)
    read =
        asio::co_spawn(runtime::executor(), cache->get(a.id, loader_of(storage)), asio::use_future);
  while (SegmentCacheTestAccess::fetch_holders(*cache, a.id) < 2)
    std::this_thread::yield();
  closed.reset();

  for (auto& read : reads) {
    const GetResult got = read.get();
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, a.bytes);
  }
  EXPECT_EQ(storage->loads.load(), 1);
  EXPECT_EQ(cache->stats()->admissions.load(), 1u);
}

}  // namespace
}  // namespace tavoro::store
