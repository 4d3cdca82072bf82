/*
 * Reads segments through the cache's three sources in order: the memory tier, the disk tier, then
 * the loader passed with the call. The loader is backed by FakeStorage, whose counter shows
 * whether a read got past both tiers and whose gate can hold a load in progress. Single reads
 * block the test thread. Overlapping reads are spawned on the executor while the test holds the
 * gate, and the gate opens once two holders share the fetch, which makes the overlap certain
 * instead of a matter of timing.
 */
#include <gtest/gtest.h>

#include <array>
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
  // Looked at after the gate has been passed, and left set once it has been returned, so tests can
  // compare a read's error with it afterwards.
  std::optional<StoreError> failure;
  // Loads that fail with `failure` before the ones after them succeed; -1: every load fails.
  std::atomic<int> failing_loads{-1};
  // Loads take this lock themselves and keep it until they finish, so they run one at a time even
  // when no test is holding it.
  runtime::AsyncMutex gate;
};

// The loader shares ownership of the storage. The coroutine reaches `storage` through the lambda's
// capture, so the lambda object has to stay alive until the awaitable has finished.
SegmentLoader loader_of(std::shared_ptr<FakeStorage> storage) {
  return [storage](BlobId id) -> asio::awaitable<std::expected<SegmentBytes, StoreError>> {
    // Counted before the gate, so a load still waiting there is included, and so are loads that
    // end in a failure or find nothing.
    storage->loads += 1;
    auto passing = storage->gate.lock();
    runtime::AsyncMutexGuard passed = co_await std::move(passing);
    // fetch_sub returns the value before the decrement. With failing_loads at 1, the first load
    // sees 1 and fails and the second sees 0 and goes on. Starting from -1 the count moves away
    // from 0, so the loads keep failing while `failure` is set.
    if (storage->failure && storage->failing_loads.fetch_sub(1) != 0)
      co_return std::unexpected(*storage->failure);
    auto found = storage->segments.find(id);
    // A segment that storage lacks is a success holding a null pointer, which keeps absence apart
    // from an error.
    if (found == storage->segments.end()) co_return SegmentBytes();
    // Each load allocates a new copy, so two equal pointers prove that the second read did not
    // come from a load.
    co_return std::make_shared<const Bytes>(found->second);
  };
}

// Blocks the test thread until the read is complete. A new loader is made for each call, but they
// all count in the same storage.
GetResult get(SegmentCache& cache, const BlobId& id, const std::shared_ptr<FakeStorage>& storage) {
  return runtime::block_on(cache.get(id, loader_of(storage)));
}

TEST(SegmentCacheGet, MemoryThenDiskThenStorage) {
  ScratchDir dir;
  const Segment a = make_segment(1000, 1);
  auto storage = std::make_shared<FakeStorage>();
  storage->segments[a.id] = a.bytes;
  {
    // The inner scope destroys this cache before the next one opens, because a directory can have
    // one owner at a time.
    auto cache = open_cache(dir.path(), 1 << 20, 1 << 16);
    const GetResult loaded = get(*cache, a.id, storage);
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ(**loaded, a.bytes);
    EXPECT_EQ(storage->loads.load(), 1);
    // The admission is already counted when get returns, so the test needs no waiting before it
    // looks.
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
  // Round one is the disk hit and round two the memory hit, so each counter of the new cache ends
  // at 1 while the storage still shows the single load from the first cache.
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

  // The storage map is still empty, so the loader runs and reports an absent segment.
  const GetResult absent = get(*cache, a.id, storage);
  ASSERT_TRUE(absent);
  EXPECT_EQ(*absent, nullptr);

  // failing_loads keeps its default of -1, so loads fail until `failure` is reset.
  storage->failure = StoreError::backend_failed("s3", "timeout");
  const GetResult failed = get(*cache, a.id, storage);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), *storage->failure);

  storage->failure.reset();
  storage->segments[a.id] = a.bytes;
  const GetResult loaded = get(*cache, a.id, storage);
  ASSERT_TRUE(loaded && *loaded);
  // Three reads caused three loads, so neither the absence nor the failure was remembered; the
  // single admission belongs to the third read.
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
  // The guard sits in an optional so that reset() can open the gate at a chosen point instead of
  // at the end of the scope.
  std::optional<runtime::AsyncMutexGuard> closed = runtime::block_on(std::move(closing));
  std::future<GetResult> reads[2];
  for (auto& read : reads)
    read =
        asio::co_spawn(runtime::executor(), cache->get(a.id, loader_of(storage)), asio::use_future);
  // Opening the gate earlier would let the first read finish and fill the tiers. The second could
  // then be answered from there, and the load count of 1 would prove nothing about sharing.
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

// Two reads that miss `id` together, the load of the first held at the gate until both share it.
std::array<GetResult, 2> read_together(SegmentCache& cache, const BlobId& id,
                                       const std::shared_ptr<FakeStorage>& storage) {
  // The gate has to be closed before the reads are spawned, or the first load could finish before
  // the second read joins it.
  auto closing = storage->gate.lock();
  std::optional<runtime::AsyncMutexGuard> closed = runtime::block_on(std::move(closing));
  std::future<GetResult> reads[2];
  for (auto& read : reads)
    read = asio::co_spawn(runtime::executor(), cache.get(id, loader_of(storage)), asio::use_future);
  // `id` must be in neither tier when this is called: the loop has no timeout and ends only when
  // two holders share the fetch.
  while (SegmentCacheTestAccess::fetch_holders(cache, id) < 2)
    std::this_thread::yield();
  closed.reset();
  return {reads[0].get(), reads[1].get()};
}

TEST(SegmentCacheGet, ASharedLoadsOutcomeServesEveryWaiter) {
  ScratchDir dir;
  const Segment a = make_segment(1000, 1);
  const Segment absent = make_segment(10, 2);
  auto storage = std::make_shared<FakeStorage>();
  storage->segments[a.id] = a.bytes;
  auto cache = open_cache(dir.path(), 1 << 20, 1 << 16);

  for (const GetResult& got : read_together(*cache, a.id, storage)) {
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, a.bytes);
  }
  // Nobody holds the load any more, so its entry is gone.
  EXPECT_EQ(SegmentCacheTestAccess::fetches_listed(*cache), 0u);
  for (const GetResult& got : read_together(*cache, absent.id, storage)) {
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, nullptr);
  }
  // Four reads in two pairs made two loads, one for `a` and one for the absent segment.
  EXPECT_EQ(storage->loads.load(), 2);
  const SegmentCacheStats& stats = *cache->stats();
  // A load that finds nothing counts as source_missing and not as a source_fetch, so each of the
  // two is 1. The coalesced count of 2 is one waiter from each pair.
  EXPECT_EQ(stats.source_fetches.load(), 1u);
  EXPECT_EQ(stats.source_missing.load(), 1u);
  EXPECT_EQ(stats.coalesced_fetches.load(), 2u);
  // The waiter's share of the bytes is counted as handed out.
  EXPECT_EQ(stats.source_bytes.load(), 2000u);
  EXPECT_EQ(SegmentCacheTestAccess::fetches_listed(*cache), 0u);
}

TEST(SegmentCacheGet, AWaiterLoadsItselfWhenTheSharedLoadFailed) {
  ScratchDir dir;
  const Segment a = make_segment(1000, 1);
  auto storage = std::make_shared<FakeStorage>();
  storage->segments[a.id] = a.bytes;
  storage->failure = StoreError::backend_failed("s3", "timeout");
  // The first load fails and the second succeeds, which is the retry the waiter makes for itself.
  storage->failing_loads = 1;
  auto cache = open_cache(dir.path(), 1 << 20, 1 << 16);

  const auto reads = read_together(*cache, a.id, storage);
  // Which of the two reads starts the shared load is up to the executor, so the test counts
  // failures instead of expecting one at a fixed index.
  const int failed = (reads[0] ? 0 : 1) + (reads[1] ? 0 : 1);
  EXPECT_EQ(failed, 1);
  for (const GetResult& got : reads) {
    if (got)
      EXPECT_EQ(**got, a.bytes);
    else
      EXPECT_EQ(got.error(), *storage->failure);
  }
  // The second load is the waiter's own. The failed one is counted under source_failures and
  // leaves source_fetches at 1.
  EXPECT_EQ(storage->loads.load(), 2);
  EXPECT_EQ(cache->stats()->source_failures.load(), 1u);
  EXPECT_EQ(cache->stats()->source_fetches.load(), 1u);
  EXPECT_EQ(SegmentCacheTestAccess::fetches_listed(*cache), 0u);
}

TEST(SegmentCacheGet, BytesThatAreNotTheSegmentAreRefusedAndNotCached) {
  ScratchDir dir;
  const Segment a = make_segment(1000, 1);
  auto storage = std::make_shared<FakeStorage>();
  // The length is the right one and the content is another segment's, so a size check would let it
  // through and the digest has to catch it.
  storage->segments[a.id] = make_segment(1000, 2).bytes;
  auto cache = open_cache(dir.path(), 1 << 20, 1 << 16);

  const GetResult got = get(*cache, a.id, storage);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), StoreError::digest_mismatch(a.id));
  EXPECT_EQ(got.error().message(), "blob content did not match digest " + std::string(a.id.text()));
  // Both tiers are asked directly, since another get would go on to the loader and hide whether
  // something had been kept.
  EXPECT_EQ(cache->get_memory(a.id), nullptr);
  EXPECT_EQ(runtime::block_on(cache->read_disk(a.id)), nullptr);
  EXPECT_EQ(cache->stats()->admissions.load(), 0u);
  EXPECT_EQ(cache->stats()->source_bytes.load(), 0u);
}

}  // namespace
}  // namespace tavoro::store
