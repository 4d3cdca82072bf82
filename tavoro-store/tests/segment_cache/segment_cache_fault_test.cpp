// The segment cache on a full disk and with files planted in its directory.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <limits>
#include <string>

#include "cache_test_support.hpp"
#include "file_faults.hpp"
#include "tavoro/runtime/block_on.hpp"
#include "tavoro/runtime/diagnostics.hpp"
#include "tavoro/store/segment_cache/segment_cache.hpp"

namespace tavoro::store {
namespace {

namespace fs = std::filesystem;
using namespace tavoro::store::testing;

SegmentBytes read(SegmentCache& cache, const BlobId& id) {
  return runtime::block_on(cache.read_disk(id));
}

TEST(SegmentCacheFaults, OpensOnAFullDiskAndMakesSpaceFirst) {
  ScratchDir dir;
  const Segment a = make_segment(1000, 1), b = make_segment(1000, 2);
  {
    auto cache = open_cache(dir.path());
    cache->admit(a.id, a.bytes);
    cache->admit(b.id, b.bytes);
  }
  {
    // Nothing can be written; the smaller capacity still evicts the older entry.
    FileFault full(FileCall::Write, path_contains(dir.path().native()), ENOSPC);
    runtime::ScopedCapture capture;
    auto cache = open_cache(dir.path(), 1500);
    ASSERT_NE(cache, nullptr);
    EXPECT_GT(full.hits(), 0);
    EXPECT_EQ(lock_disk(*cache)->find(a.id), nullptr);
    EXPECT_FALSE(fs::exists(object_file(dir.path(), a.id)));
    SegmentBytes bytes = read(*cache, b.id);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(*bytes, b.bytes);
    auto events = capture.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].message, "segment cache could not rewrite its index while opening");
  }
  // With room again the index catches up from the files.
  auto cache = open_cache(dir.path(), 1500);
  EXPECT_EQ(lock_disk(*cache)->index().size(), 1u);
  EXPECT_NE(testing::read_file(dir.path() / "index").find(b.id.text()), std::string::npos);
}

TEST(SegmentCacheFaults, FifosInTheObjectsNeverBlockAReader) {
  ScratchDir dir;
  const Segment a = make_segment(1000, 1), planted = make_segment(10, 2);
  {
    auto cache = open_cache(dir.path());
    cache->admit(a.id, a.bytes);
  }
  // Planted before open: not indexed. Swapped in after open: a corrupt entry, discarded.
  fs::create_directories(object_file(dir.path(), planted.id).parent_path());
  ASSERT_EQ(::mkfifo(object_file(dir.path(), planted.id).c_str(), 0600), 0);
  auto cache = open_cache(dir.path());
  EXPECT_EQ(lock_disk(*cache)->find(planted.id), nullptr);
  EXPECT_EQ(read(*cache, planted.id), nullptr);

  fs::remove(object_file(dir.path(), a.id));
  ASSERT_EQ(::mkfifo(object_file(dir.path(), a.id).c_str(), 0600), 0);
  EXPECT_EQ(read(*cache, a.id), nullptr);
  EXPECT_EQ(cache->stats()->corrupt_entries.load(), 1u);
  EXPECT_EQ(lock_disk(*cache)->find(a.id), nullptr);
  EXPECT_FALSE(fs::exists(object_file(dir.path(), a.id)));
}

TEST(SegmentCacheFaults, GenerationsNearTheLimitAreRenumberedInOrder) {
  ScratchDir dir;
  const Segment a = make_segment(100, 1), b = make_segment(100, 2), c = make_segment(100, 3);
  for (const Segment* s : {&a, &b, &c})
    write_file(object_file(dir.path(), s->id), std::string(s->bytes.begin(), s->bytes.end()));
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  write_file(dir.path() / "index", std::string(a.id.text()) + " 100 " + std::to_string(kMax) +
                                       "\n" + std::string(b.id.text()) + " 100 7\n" +
                                       std::string(c.id.text()) + " 100 " +
                                       std::to_string(kMax - 1) + "\n");
  auto cache = open_cache(dir.path(), 3 * 196);
  EXPECT_EQ(lock_disk(*cache)->find(b.id)->generation, 1u);
  EXPECT_EQ(lock_disk(*cache)->find(c.id)->generation, 2u);
  EXPECT_EQ(lock_disk(*cache)->find(a.id)->generation, 3u);
  // The next admission is the newest entry and evicts the oldest, b.
  const Segment d = make_segment(100, 4);
  cache->admit(d.id, d.bytes);
  EXPECT_EQ(lock_disk(*cache)->find(d.id)->generation, 4u);
  EXPECT_EQ(lock_disk(*cache)->find(b.id), nullptr);
  EXPECT_NE(lock_disk(*cache)->find(a.id), nullptr);
}

}  // namespace
}  // namespace tavoro::store
