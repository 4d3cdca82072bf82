// The segment cache on a full disk and with files planted in its directory.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "cache_test_support.hpp"
#include "fifo_watch.hpp"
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

// The names in `dir` that begin with `prefix`.
std::vector<fs::path> entries_named(const fs::path& dir, std::string_view prefix) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().native().starts_with(prefix)) found.push_back(entry.path());
  }
  return found;
}

// An index that cannot be read as the cache's own is set aside unread, and the cache opens with
// every object it held.
TEST(SegmentCacheFaults, AnIndexThatIsNoRegularFileOrTooLongIsSetAsideUnread) {
  // Capacity 1000 holds at most 10 entries, so an index longer than 10 lines of 110 bytes was
  // not written for it.
  constexpr std::uint64_t kCapacity = 1000;
  const Segment a = make_segment(100, 1);
  const std::string long_line = std::string(a.id.text()) + " 18446744073709551615 1\n";
  struct Case {
    const char* name;
    std::function<void(const fs::path& index)> plant;
    fs::file_type set_aside;
  };
  const Case cases[] = {
      {"fifo", [](const fs::path& index) { ASSERT_EQ(::mkfifo(index.c_str(), 0600), 0); },
       fs::file_type::fifo},
      {"endless device", [](const fs::path& index) { fs::create_symlink("/dev/zero", index); },
       fs::file_type::symlink},
      {"directory", [](const fs::path& index) { fs::create_directory(index); },
       fs::file_type::directory},
      {"too long",
       [&](const fs::path& index) {
         std::string text;
         for (int i = 0; i < 20; ++i)
           text += long_line;
         write_file(index, text);
       },
       fs::file_type::regular},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const fs::path index = dir.path() / "index";
    open_cache(dir.path(), kCapacity)->admit(a.id, a.bytes);
    fs::remove(index);
    c.plant(index);
    FifoWatch watch(index);
    auto cache = open_cache(dir.path(), kCapacity);
    ASSERT_NE(cache, nullptr);
    EXPECT_FALSE(watch.reader_seen());
    auto set_aside = entries_named(dir.path(), "index.corrupt-");
    ASSERT_EQ(set_aside.size(), 1u);
    EXPECT_EQ(fs::symlink_status(set_aside[0]).type(), c.set_aside);
    // The object survives, with a fresh generation, and the new index is the cache's own.
    SegmentBytes bytes = read(*cache, a.id);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(*bytes, a.bytes);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(index)));
    EXPECT_NE(testing::read_file(index).find(a.id.text()), std::string::npos);
  }
}

// What the cache writes goes to new files of its own: a FIFO left at the index's temporary name
// is replaced, not opened (which would wait for a reader for ever). The open runs in a child
// that an alarm ends, so that a regression fails instead of hanging.
TEST(SegmentCacheFaults, AFifoAtTheIndexTemporaryNameIsReplacedNotOpened) {
  ScratchDir dir;
  const Segment a = make_segment(100, 1);
  open_cache(dir.path())->admit(a.id, a.bytes);
  ASSERT_EQ(::mkfifo((dir.path() / "index.tmp").c_str(), 0600), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(10);
    auto cache = SegmentCache::open({dir.path(), 1000, 0});
    ::_exit(cache && (*cache)->stats()->disk_entries.load() == 1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the open did not end";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(fs::exists(dir.path() / "index.tmp"));
  EXPECT_NE(testing::read_file(dir.path() / "index").find(a.id.text()), std::string::npos);
}

// A LOCK that is not a regular file of the directory's own is refused: the lock neither creates
// nor locks anything outside the cache, nor waits on a FIFO.
TEST(SegmentCacheFaults, APlantedLockIsRefusedAndNothingOutsideIsTouched) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& lock, const fs::path& outside)> plant;
  };
  const Case cases[] = {
      {"link to a new file",
       [](const fs::path& lock, const fs::path& outside) {
         fs::create_symlink(outside / "created", lock);
       }},
      {"link to a file",
       [](const fs::path& lock, const fs::path& outside) {
         write_file(outside / "victim", "precious");
         fs::create_symlink(outside / "victim", lock);
       }},
      {"fifo", [](const fs::path& lock, const fs::path&) { ::mkfifo(lock.c_str(), 0600); }},
      {"directory", [](const fs::path& lock, const fs::path&) { fs::create_directory(lock); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const fs::path root = dir.path() / "cache", outside = dir.path() / "outside";
    fs::create_directories(root);
    fs::create_directories(outside);
    c.plant(root / "LOCK", outside);
    auto cache = SegmentCache::open({root, 1000, 0});
    ASSERT_FALSE(cache.has_value());
    EXPECT_EQ(cache.error().text, (root / "LOCK").native() + " is not a regular file");
    EXPECT_FALSE(fs::exists(outside / "created"));
    if (fs::exists(outside / "victim")) {
      EXPECT_EQ(testing::read_file(outside / "victim"), "precious");
    }
  }
}

// Links in place of the cache's own directories: refused at open for objects and tmp; for an
// objects subdirectory, neither admission nor the removal of a corrupt entry goes through them.
TEST(SegmentCacheFaults, LinkedDirectoriesInsideTheCacheNeverLeadOutside) {
  const Segment a = make_segment(100, 1);
  const std::string leftover = std::string(a.id.text()) + "-7";
  for (const char* sub : {"objects", "tmp"}) {
    SCOPED_TRACE(sub);
    ScratchDir dir;
    const fs::path root = dir.path() / "cache", outside = dir.path() / "outside";
    write_file(outside / leftover, "not the cache's");
    fs::create_directories(root);
    fs::create_symlink(outside, root / sub);
    auto cache = SegmentCache::open({root, 1000, 0});
    ASSERT_FALSE(cache.has_value());
    EXPECT_EQ(cache.error().text,
              (root / sub).native() + " is a symbolic link, which is not followed");
    EXPECT_EQ(entries_named(outside, ""), std::vector<fs::path>{outside / leftover});
  }

  const std::string prefix(a.id.text().substr(0, 2)), rest(a.id.text().substr(2));
  {
    SCOPED_TRACE("admission into a linked subdirectory");
    ScratchDir dir;
    const fs::path outside = dir.path() / "outside";
    fs::create_directories(outside);
    auto cache = open_cache(dir.path() / "cache");
    fs::create_symlink(outside, dir.path() / "cache" / "objects" / prefix);
    cache->admit(a.id, a.bytes);
    EXPECT_EQ(cache->stats()->admission_failures.load(), 1u);
    EXPECT_EQ(lock_disk(*cache)->find(a.id), nullptr);
    EXPECT_TRUE(entries_named(outside, "").empty());
  }
  {
    SCOPED_TRACE("a corrupt entry behind a subdirectory swapped for a link");
    ScratchDir dir;
    const fs::path objects = dir.path() / "cache" / "objects", outside = dir.path() / "outside";
    auto cache = open_cache(dir.path() / "cache");
    cache->admit(a.id, a.bytes);
    fs::rename(objects / prefix, objects / "moved");
    fs::create_symlink(outside, objects / prefix);
    write_file(outside / rest, std::string(a.bytes.size(), 'x'));
    runtime::ScopedCapture capture;
    EXPECT_EQ(read(*cache, a.id), nullptr);
    EXPECT_EQ(testing::read_file(outside / rest), std::string(a.bytes.size(), 'x'));
  }
}

}  // namespace
}  // namespace tavoro::store
