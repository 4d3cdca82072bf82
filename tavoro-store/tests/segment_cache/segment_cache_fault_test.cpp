// The segment cache on a full disk.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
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
    EXPECT_EQ(cache->lock_disk()->find(a.id), nullptr);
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
  EXPECT_EQ(cache->lock_disk()->index().size(), 1u);
  EXPECT_NE(testing::read_file(dir.path() / "index").find(b.id.text()), std::string::npos);
}

}  // namespace
}  // namespace tavoro::store
