/*
 * Reads straight from the disk tier and checks the returned bytes, the counters and the index
 * afterwards. Segments go in through admit and come back through read_disk, which calls no loader,
 * while lock_disk gives a view of the entries between steps. The last test runs reads against
 * evictions from several threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cache_test_support.hpp"
#include "tavoro/runtime/block_on.hpp"
#include "tavoro/runtime/diagnostics.hpp"
#include "tavoro/store/segment_cache/segment_cache.hpp"

namespace tavoro::store {
namespace {

namespace fs = std::filesystem;
using namespace tavoro::store::testing;

// Null is the answer for an unknown id and for a damaged file alike, so the tests tell the two
// apart by the counters.
SegmentBytes read(SegmentCache& cache, const BlobId& id) {
  return runtime::block_on(cache.read_disk(id));
}

TEST(SegmentCacheRead, AHitReturnsTheBytesAndRecordsTheUse) {
  ScratchDir dir;
  const Segment a = make_segment(1000, 1), b = make_segment(1000, 2);
  {
    auto cache = open_cache(dir.path());
    cache->admit(a.id, a.bytes);  // generation 1
    cache->admit(b.id, b.bytes);  // generation 2
    SegmentBytes bytes = read(*cache, a.id);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(*bytes, a.bytes);
    EXPECT_EQ(read(*cache, make_segment(10, 3).id), nullptr);  // not indexed
    const auto& stats = *cache->stats();
    EXPECT_EQ(stats.disk_hits.load(), 1u);
    EXPECT_EQ(stats.disk_hit_bytes.load(), 1000u);
    EXPECT_EQ(stats.disk_misses.load(), 1u);
    EXPECT_EQ(stats.corrupt_entries.load(), 0u);
    // The admissions took generations 1 and 2, and the hit moved `a` to the next one, 3.
    EXPECT_EQ(lock_disk(*cache)->find(a.id)->generation, 3u);
  }
  // The hit's generation reaches the index when the cache closes, so a is now the newer entry
  // and b goes first when the reopened cache needs room.
  auto cache = open_cache(dir.path(), 2 * 1096);
  const Segment c = make_segment(1000, 4);
  // `a` and `b` fill the 2192 bytes at 1096 each, so one has to go. `b` holds generation 2 against
  // 3 for `a`; without the recorded hit, `a` would still have 1 and be evicted instead.
  cache->admit(c.id, c.bytes);
  EXPECT_EQ(lock_disk(*cache)->find(b.id), nullptr);
  EXPECT_NE(lock_disk(*cache)->find(a.id), nullptr);
}

TEST(SegmentCacheRead, DamagedObjectFilesBecomeMissesAndDiscards) {
  struct Case {
    const char* name;
    void (*damage)(const fs::path& file);
  };
  // Flipping one bit keeps the length at 1000, so the content itself has to be checked. The other
  // cases change the size by one byte or remove the file.
  const Case cases[] = {
      {"corrupted",
       [](const fs::path& file) {
         std::string bytes = testing::read_file(file);
         bytes[500] ^= 1;
         testing::write_file(file, bytes);
       }},
      {"truncated", [](const fs::path& file) { fs::resize_file(file, 999); }},
      {"extended", [](const fs::path& file) { fs::resize_file(file, 1001); }},
      {"deleted", [](const fs::path& file) { fs::remove(file); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const Segment a = make_segment(1000, 1), b = make_segment(1000, 2);
    auto cache = open_cache(dir.path());
    cache->admit(a.id, a.bytes);
    cache->admit(b.id, b.bytes);
    // The damage comes after both admissions, so the index still lists `a` when the read reaches
    // its file.
    c.damage(object_file(dir.path(), a.id));

    runtime::ScopedCapture capture;
    EXPECT_EQ(read(*cache, a.id), nullptr);
    EXPECT_EQ(lock_disk(*cache)->find(a.id), nullptr);
    EXPECT_FALSE(fs::exists(object_file(dir.path(), a.id)));
    // The discard rewrites the index file at once, while the cache is open, and `b` keeps its size
    // and generation 2.
    EXPECT_EQ(testing::read_file(dir.path() / "index"), std::string(b.id.text()) + " 1000 2\n");
    const auto& stats = *cache->stats();
    EXPECT_EQ(stats.disk_misses.load(), 1u);
    // A deleted file counts as a corrupt entry too, because the index promised it. The same read
    // is also counted as a miss.
    EXPECT_EQ(stats.corrupt_entries.load(), 1u);
    EXPECT_EQ(stats.disk_entries.load(), 1u);
    EXPECT_EQ(stats.disk_bytes.load(), 1096u);
    // A discard that works is silent; a log event appears when the discard itself fails.
    EXPECT_TRUE(capture.events().empty());
    EXPECT_NE(read(*cache, b.id), nullptr);  // the others are untouched
  }
}

TEST(SegmentCacheRead, AFailedDiscardIsLoggedAndTheEntryStays) {
  ScratchDir dir;
  const Segment a = make_segment(1000, 1);
  auto cache = open_cache(dir.path());
  cache->admit(a.id, a.bytes);
  // A non-empty directory in the object's place can be opened but neither verified nor unlinked.
  fs::remove(object_file(dir.path(), a.id));
  fs::create_directories(object_file(dir.path(), a.id) / "x");

  runtime::ScopedCapture capture;
  EXPECT_EQ(read(*cache, a.id), nullptr);
  // The object could not be removed, so its entry is kept and index and directory still agree.
  EXPECT_NE(lock_disk(*cache)->find(a.id), nullptr);
  EXPECT_EQ(cache->stats()->corrupt_entries.load(), 1u);
  auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "segment cache could not discard corrupt entry");
  ASSERT_EQ(events[0].fields.size(), 2u);
  EXPECT_EQ(events[0].fields[1].value, a.id.text());
}

TEST(SegmentCacheRead, AReadEndsItsHoldOnTheEntry) {
  ScratchDir dir;
  const Segment a = make_segment(100, 1);
  auto cache = open_cache(dir.path());
  cache->admit(a.id, a.bytes);
  ASSERT_NE(read(*cache, a.id), nullptr);
  auto disk = lock_disk(*cache);
  // `a` is the sole entry, so it can be chosen only if the finished read no longer protects it
  // from eviction.
  EXPECT_EQ(disk->select_eviction_victim(), a.id);
}

// Readers race admissions that keep evicting: a read either misses or gets the right bytes, and no
// file is ever evicted from under a read in progress (which would show as a corrupt entry).
TEST(SegmentCacheRead, ConcurrentReadsAndEvictingAdmissions) {
  ScratchDir dir;
  std::vector<Segment> segments;
  for (std::uint32_t i = 0; i < 24; ++i)
    segments.push_back(make_segment(4096, i));
  // Room for 6 of the 24 segments, at 4096 + 96 bytes each, so the admissions have to keep
  // evicting.
  auto cache = open_cache(dir.path(), 6 * (4096 + 96));
  constexpr int kReaders = 4, kReads = 150;

  std::atomic<int> wrong{0};
  // The coroutines use what this lambda captured, so `reader` has to outlive the threads, which
  // are joined before the test ends.
  auto reader = [&](std::uint32_t seed) -> asio::awaitable<void> {
    for (int i = 0; i < kReads; ++i) {
      // 5 shares no factor with 24, so 24 steps visit all the segments. Reader 1 starts at 7 and
      // goes on with 12, 17, 22 and 3.
      const Segment& segment = segments[(seed * 7 + i * 5) % segments.size()];
      auto read = cache->read_disk(segment.id);
      SegmentBytes bytes = co_await std::move(read);
      // Null is a legitimate miss here; the fault to count is bytes that belong to something else.
      if (bytes && *bytes != segment.bytes) ++wrong;
    }
  };
  std::vector<std::thread> threads;
  for (std::uint32_t r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] { runtime::block_on(reader(r)); });
  }
  // The second round brings back segments that were evicted in the first, so files are created and
  // removed again under the readers.
  for (int round = 0; round < 2; ++round) {
    for (const Segment& segment : segments)
      cache->admit(segment.id, segment.bytes);
  }
  for (auto& thread : threads)
    thread.join();

  const auto& stats = *cache->stats();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(stats.corrupt_entries.load(), 0u);
  // 4 readers with 150 reads each make 600, and each read must be counted exactly once, as a hit
  // or as a miss.
  EXPECT_EQ(stats.disk_hits.load() + stats.disk_misses.load(), std::uint64_t{kReaders * kReads});
  EXPECT_EQ(stats.admission_failures.load(), 0u);
  // The entries all have the same size, so the cache ends exactly full.
  EXPECT_EQ(stats.disk_entries.load(), 6u);
}

}  // namespace
}  // namespace tavoro::store
