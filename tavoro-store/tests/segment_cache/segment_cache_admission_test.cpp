/*
 * Runs whole caches in scratch directories and checks what admission, the memory tier and shutdown
 * leave in the index, the object files, the counters and the log. Tests that need a history write
 * object files and an index first, then open the cache, because the starting generations come from
 * that index. Faults are planted after the open, so that they hit the admission or the closing
 * flush and not the opening. The disk tier is inspected through short-lived lock guards, which
 * have to be gone before the next call that takes the same lock.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cache_test_support.hpp"
#include "tavoro/runtime/diagnostics.hpp"
#include "tavoro/store/segment_cache/segment_cache.hpp"

namespace tavoro::store {
namespace {

namespace fs = std::filesystem;
using namespace tavoro::store::testing;

// Lays out cached segments with the given generations, as a previous run would have left them.
void seed_cache(const fs::path& dir, const std::vector<std::pair<Segment, std::uint64_t>>& seeds) {
  std::string index;
  for (const auto& [segment, generation] : seeds) {
    testing::write_file(object_file(dir, segment.id),
                        std::string(segment.bytes.begin(), segment.bytes.end()));
    // The line has the form the cache itself writes: id, length in bytes, generation. The length
    // is that of the object file just written, so the two agree when the cache opens.
    index += std::string(segment.id.text()) + " " + std::to_string(segment.bytes.size()) + " " +
             std::to_string(generation) + "\n";
  }
  testing::write_file(dir / "index", index);
}

SegmentBytes shared(const Segment& segment) {
  return std::make_shared<const std::vector<std::uint8_t>>(segment.bytes);
}

bool indexed(SegmentCache& cache, const BlobId& id) {
  // The guard is a temporary that lives to the end of this expression, so the entry pointer is
  // compared under the lock and does not outlive it.
  return lock_disk(cache)->find(id) != nullptr;
}

TEST(SegmentCacheAdmit, ChargeBoundaryAtCapacity) {
  struct Case {
    std::size_t size;
    bool stored;
  };
  // An entry is charged its length plus 96 bytes of overhead: 904 + 96 = 1000 just fits the
  // capacity, while 905 + 96 = 1001 does not. A segment that can't fit counts as rejected, not as
  // a failure.
  for (Case c : {Case{904, true}, Case{905, false}}) {
    ScratchDir dir;
    auto cache = open_cache(dir.path(), 1000);
    Segment segment = make_segment(c.size, 1);
    cache->admit(segment.id, segment.bytes);
    const auto& stats = *cache->stats();
    EXPECT_EQ(stats.admissions.load(), c.stored ? 1u : 0u) << c.size;
    EXPECT_EQ(stats.admissions_rejected.load(), c.stored ? 0u : 1u) << c.size;
    EXPECT_EQ(stats.disk_bytes.load(), c.stored ? 1000u : 0u) << c.size;
    EXPECT_EQ(fs::exists(object_file(dir.path(), segment.id)), c.stored) << c.size;
    // A missing file reads as an empty string, so one comparison serves both the stored and the
    // rejected case.
    EXPECT_EQ(testing::read_file(object_file(dir.path(), segment.id)),
              c.stored ? std::string(segment.bytes.begin(), segment.bytes.end()) : "");
  }
}

TEST(SegmentCacheAdmit, ReadmissionOnlyRecordsTheUse) {
  ScratchDir dir;
  Segment segment = make_segment(100, 1);
  seed_cache(dir.path(), {{segment, 4}});
  auto cache = open_cache(dir.path(), 1000);
  // The marker replaces the object only after the open has seen the intact file. It differs from
  // the segment's bytes, so a second write of the object would show.
  testing::write_file(object_file(dir.path(), segment.id), "marker");
  cache->admit(segment.id, segment.bytes);
  EXPECT_EQ(testing::read_file(object_file(dir.path(), segment.id)), "marker");
  EXPECT_EQ(lock_disk(*cache)->find(segment.id)->generation, 5u);
  EXPECT_EQ(cache->stats()->admissions.load(), 1u);
  // The raised generation is already in the index file while the cache is still open; it has not
  // waited for shutdown.
  EXPECT_EQ(testing::read_file(dir.path() / "index"), std::string(segment.id.text()) + " 100 5\n");
}

TEST(SegmentCacheAdmit, EvictsTheOldestEntryNotBeingRead) {
  const Segment g5 = make_segment(100, 5), g3 = make_segment(100, 3), g7 = make_segment(100, 7);
  const Segment incoming = make_segment(100, 9);
  struct Case {
    bool read_oldest;
    const Segment& victim;
  };
  for (const Case& c : {Case{false, g3}, Case{true, g5}}) {
    ScratchDir dir;
    seed_cache(dir.path(), {{g5, 5}, {g3, 3}, {g7, 7}});
    // Each 100-byte entry is charged 196, so the three seeds fill the disk tier exactly and the
    // newcomer needs one eviction. The memory tier has room for all three copies (300 of 588
    // bytes), so a copy that disappears was dropped because of the disk eviction, not for lack of
    // memory.
    auto cache = open_cache(dir.path(), 3 * 196, 3 * 196);
    for (const Segment* s : {&g5, &g3, &g7})
      cache->insert_memory(s->id, shared(*s));
    // Generation 3 is the oldest, but an entry being read may not be evicted, so the choice moves
    // on to generation 5.
    if (c.read_oldest) lock_disk(*cache)->begin_read(g3.id);
    cache->admit(incoming.id, incoming.bytes);

    EXPECT_FALSE(indexed(*cache, c.victim.id));
    EXPECT_FALSE(fs::exists(object_file(dir.path(), c.victim.id)));
    EXPECT_EQ(cache->get_memory(c.victim.id), nullptr);  // its memory copy is forgotten too
    for (const Segment* s : {&g5, &g3, &g7, &incoming}) {
      // Comparing addresses works because victim is a reference to one of these very objects; a
      // copy would match none of them.
      if (s != &c.victim) {
        EXPECT_TRUE(indexed(*cache, s->id));
      }
    }
    const auto& stats = *cache->stats();
    EXPECT_EQ(stats.evicted_entries.load(), 1u);
    // Evicted bytes count the segment's own length, without the 96 bytes of overhead that the
    // capacity check adds.
    EXPECT_EQ(stats.evicted_bytes.load(), 100u);
    EXPECT_EQ(stats.disk_entries.load(), 3u);
    EXPECT_EQ(stats.memory_entries.load(), 2u);
    // A new entry gets the highest generation so far plus one: 7 + 1.
    EXPECT_EQ(lock_disk(*cache)->find(incoming.id)->generation, 8u);
  }
}

TEST(SegmentCacheAdmit, FailsAndLogsWhenEveryCandidateIsBeingRead) {
  ScratchDir dir;
  const Segment a = make_segment(100, 1), b = make_segment(100, 2), incoming = make_segment(100, 3);
  seed_cache(dir.path(), {{a, 1}, {b, 2}});
  auto cache = open_cache(dir.path(), 2 * 196);
  // The guard is released at the end of the statement but the read stays marked until end_read, so
  // the admission can take the lock and still find the entry busy.
  lock_disk(*cache)->begin_read(a.id);
  lock_disk(*cache)->begin_read(b.id);
  runtime::ScopedCapture capture;
  cache->admit(incoming.id, incoming.bytes);

  EXPECT_FALSE(indexed(*cache, incoming.id));
  EXPECT_EQ(cache->stats()->admission_failures.load(), 1u);
  EXPECT_EQ(cache->stats()->admissions.load(), 0u);
  auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, runtime::Level::Warn);
  EXPECT_EQ(events[0].target, "tavoro_store::segment_cache");
  EXPECT_EQ(events[0].message, "segment cache could not make admission space");
  ASSERT_EQ(events[0].fields.size(), 2u);
  EXPECT_EQ(events[0].fields[0].name, "error");
  EXPECT_EQ(events[0].fields[0].value, "all cache eviction candidates are being read");
  EXPECT_EQ(events[0].fields[1].name, "segment_id");
  EXPECT_EQ(events[0].fields[1].value, incoming.id.text());

  // Once a read ends its entry can go again.
  lock_disk(*cache)->end_read(a.id);
  // Only a can make room now, since b is still marked as being read.
  cache->admit(incoming.id, incoming.bytes);
  EXPECT_TRUE(indexed(*cache, incoming.id));
  EXPECT_FALSE(indexed(*cache, a.id));
}

TEST(SegmentCacheAdmit, AVictimDeletedBehindTheCacheFailsTheAdmissionPartWay) {
  ScratchDir dir;
  const Segment a = make_segment(100, 1), b = make_segment(100, 2);
  // The newcomer is charged 296 of 392 bytes. Evicting a leaves 196 in use, and 196 + 296 = 492 is
  // still too much, so the admission has to go on to b.
  const Segment incoming = make_segment(200, 3);
  seed_cache(dir.path(), {{a, 1}, {b, 2}});
  auto cache = open_cache(dir.path(), 2 * 196, 2 * 196);
  cache->insert_memory(a.id, shared(a));
  // Removed after the open, so the index still lists b and the loss comes to light only when b is
  // to be evicted.
  fs::remove(object_file(dir.path(), b.id));
  runtime::ScopedCapture capture;
  cache->admit(incoming.id, incoming.bytes);

  // a went before b's loss was found: it stays evicted and its memory copy is gone; b stays.
  EXPECT_FALSE(indexed(*cache, a.id));
  EXPECT_EQ(cache->get_memory(a.id), nullptr);
  EXPECT_TRUE(indexed(*cache, b.id));
  EXPECT_FALSE(indexed(*cache, incoming.id));
  const auto& stats = *cache->stats();
  EXPECT_EQ(stats.admission_failures.load(), 1u);
  EXPECT_EQ(stats.evicted_entries.load(), 1u);
  EXPECT_EQ(stats.disk_entries.load(), 1u);
  // What remains is b's charge, 100 + 96, since b keeps its index entry although its file is gone.
  EXPECT_EQ(stats.disk_bytes.load(), 196u);
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_EQ(capture.events()[0].message, "segment cache could not make admission space");
}

TEST(SegmentCacheAdmit, WriteFailuresLeaveTheSegmentUncached) {
  struct Case {
    const char* name;
    void (*sabotage)(const fs::path& dir);
    const char* event;
  };
  const Case cases[] = {
      {"object file cannot be written",
       [](const fs::path& dir) {
         // With a plain file where the directory was, no file can be created under that name.
         fs::remove_all(dir / "tmp");
         testing::write_file(dir / "tmp", "not a directory");
       },
       "segment cache admission failed"},
      // Making space rewrites the index before the object is written, so this fails early.
      {"index cannot be rewritten",
       [](const fs::path& dir) { fs::create_directories(dir / "index.tmp" / "x"); },
       "segment cache could not make admission space"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const Segment segment = make_segment(100, 1);
    auto cache = open_cache(dir.path(), 1000);
    // Taken after the open and before the sabotage, so the comparison below shows that the failed
    // admission left no trace in the index file.
    const std::string index_before = testing::read_file(dir.path() / "index");
    c.sabotage(dir.path());
    runtime::ScopedCapture capture;
    cache->admit(segment.id, segment.bytes);

    EXPECT_EQ(cache->stats()->admission_failures.load(), 1u);
    EXPECT_EQ(cache->stats()->admissions.load(), 0u);
    EXPECT_EQ(testing::read_file(dir.path() / "index"), index_before);
    EXPECT_FALSE(fs::exists(object_file(dir.path(), segment.id)));
    ASSERT_EQ(capture.events().size(), 1u);
    EXPECT_EQ(capture.events()[0].message, c.event);
    EXPECT_EQ(capture.events()[0].fields[1].value, segment.id.text());
  }
}

TEST(SegmentCacheMemory, CountsHitsMissesAndGauges) {
  ScratchDir dir;
  auto cache = open_cache(dir.path(), 1000, 250);
  const Segment a = make_segment(100, 1), b = make_segment(100, 2), c = make_segment(100, 3);
  const Segment big = make_segment(251, 4);
  // At 251 bytes this exceeds the budget of 250 by one; it must not push anything out either.
  cache->insert_memory(big.id, shared(big));  // longer than the tier: not stored
  cache->insert_memory(a.id, shared(a));
  cache->insert_memory(b.id, shared(b));
  SegmentBytes hit = cache->get_memory(a.id);  // a becomes the most recent
  cache->insert_memory(c.id, shared(c));       // pushes out b, the oldest now
  EXPECT_EQ(cache->get_memory(b.id), nullptr);
  EXPECT_EQ(cache->get_memory(big.id), nullptr);
  EXPECT_EQ(cache->get_memory(a.id).get(), hit.get());

  const auto& stats = *cache->stats();
  // Both hits are lookups of a, 100 bytes each; the misses are b, which was pushed out, and big,
  // which was never stored. Inserts count as neither.
  EXPECT_EQ(stats.memory_hits.load(), 2u);
  EXPECT_EQ(stats.memory_hit_bytes.load(), 200u);
  EXPECT_EQ(stats.memory_misses.load(), 2u);
  EXPECT_EQ(stats.memory_entries.load(), 2u);
  EXPECT_EQ(stats.memory_bytes_used.load(), 200u);
}

TEST(SegmentCacheMemory, ADisabledTierNeverHolds) {
  ScratchDir dir;
  auto cache = open_cache(dir.path(), 1000, 0);
  const Segment a = make_segment(10, 1);
  cache->insert_memory(a.id, shared(a));
  EXPECT_EQ(cache->get_memory(a.id), nullptr);
  EXPECT_EQ(cache->stats()->memory_misses.load(), 1u);
}

TEST(SegmentCacheClose, FlushesGenerationsAndLogsAFailedFlush) {
  ScratchDir dir;
  const Segment a = make_segment(10, 1);
  seed_cache(dir.path(), {{a, 3}});
  {
    auto cache = open_cache(dir.path(), 1000);
    // Changes the generation in memory only, so the 42 found in the file below can only come from
    // the flush at the end of this scope.
    lock_disk(*cache)->find(a.id)->generation = 42;  // as a disk hit leaves it
  }
  EXPECT_EQ(testing::read_file(dir.path() / "index"), std::string(a.id.text()) + " 10 42\n");

  auto cache = open_cache(dir.path(), 1000);
  // A directory with something in it can't simply be unlinked or overwritten, so the index's
  // temporary file can't be created.
  fs::create_directories(dir.path() / "index.tmp" / "x");
  runtime::ScopedCapture capture;
  // Drops the only owner, so the cache shuts down here, while the capture is listening. The failed
  // flush is logged and doesn't escape as an exception.
  cache.reset();
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_EQ(capture.events()[0].message,
            "segment cache could not flush access generations during shutdown");
  ASSERT_EQ(capture.events()[0].fields.size(), 1u);
  EXPECT_EQ(capture.events()[0].fields[0].name, "error");
  // The directory is released even so.
  fs::remove_all(dir.path() / "index.tmp");
  EXPECT_NE(open_cache(dir.path(), 1000), nullptr);
}

}  // namespace
}  // namespace tavoro::store
