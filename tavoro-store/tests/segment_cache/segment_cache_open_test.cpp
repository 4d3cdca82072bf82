/*
 * Opens caches over prepared directories and checks what opening accepts, creates, recovers,
 * removes and refuses. Most tests write object files and an index first, open the cache, then
 * compare its in-memory entries, its counters and the files left on disk. A cache owns its
 * directory until it is destroyed, so a test that reopens one resets the earlier cache first.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <map>
#include <string>

#include "cache_test_support.hpp"
#include "file_faults.hpp"
#include "tavoro/store/segment_cache/segment_cache.hpp"

namespace tavoro::store {
namespace {

namespace fs = std::filesystem;
using namespace tavoro::store::testing;

// Copies the entries while the disk tier is locked, so callers can go on to use the cache, for
// instance to admit a segment, without holding that lock.
std::map<BlobId, IndexEntry> entries_of(SegmentCache& cache) {
  auto disk = lock_disk(cache);
  std::map<BlobId, IndexEntry> entries;
  for (const auto& [id, entry] : disk->index())
    entries.emplace(id, entry);
  return entries;
}

TEST(SegmentCacheOpen, RefusesBadBudgets) {
  ScratchDir dir;
  struct Case {
    std::uint64_t capacity, memory;
    const char* message;
  };
  // The memory budget may equal the capacity, as in 10 and 10, but not exceed it. A null message
  // marks the accepted case.
  const Case cases[] = {
      {0, 0, "cache capacity must be non-zero"},
      {10, 11, "memory cache exceeds total capacity"},
      {10, 10, nullptr},
  };
  for (const Case& c : cases) {
    auto cache = SegmentCache::open({dir.path() / "c", c.capacity, c.memory});
    if (c.message == nullptr) {
      EXPECT_TRUE(cache.has_value());
      continue;
    }
    ASSERT_FALSE(cache.has_value());
    EXPECT_EQ(cache.error().text, c.message);
    EXPECT_EQ(cache.error().code, std::errc::invalid_argument);
  }
}

TEST(SegmentCacheOpen, CreatesTheLayoutWithMissingParents) {
  ScratchDir dir;
  fs::path root = dir.path() / "a" / "b";
  // Neither `a` nor `b` exists yet, so opening has to create the whole chain of directories.
  auto cache = open_cache(root);
  for (const char* name : {"objects", "tmp"})
    EXPECT_TRUE(fs::is_directory(root / name));
  EXPECT_TRUE(fs::is_regular_file(root / "LOCK"));
  // An index file is written at open even when there are no entries, and it is then empty.
  EXPECT_EQ(testing::read_file(root / "index"), "");
}

// Tries to open `dir` in a forked child; returns the child's verdict: 0 opened, 1 refused as
// owned, 2 any other outcome.
int open_in_child(const fs::path& dir) {
  // A real second process is needed, because a lock held per process could refuse another open
  // here and still let a different process in.
  pid_t pid = ::fork();
  if (pid == 0) {
    auto cache = SegmentCache::open({dir, 1000, 0});
    // The verdict travels as the exit status. The child leaves through _exit, so no destructors
    // run on its copies of the parent's objects, among them the parent's open cache, and the test
    // framework does not carry on in the child.
    int verdict = cache ? 0 : 2;
    if (!cache && cache.error().text.starts_with("segment cache directory is already owned: ")) {
      verdict = 1;
    }
    ::_exit(verdict);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // 3 stands for a child that did not exit normally, for instance one killed by a signal, and so
  // stays distinct from the verdicts 0 to 2.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 3;
}

TEST(SegmentCacheOpen, OneOwnerAtATimeInThisProcessAndOthers) {
  ScratchDir dir;
  auto first = open_cache(dir.path());
  auto second = SegmentCache::open({dir.path(), 1000, 0});
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().text.starts_with("segment cache directory is already owned: "))
      << second.error().text;
  EXPECT_EQ(second.error().code, std::errc::operation_would_block);
  EXPECT_EQ(open_in_child(dir.path()), 1);
  // Destroying the cache gives up ownership, which is what lets the next child succeed.
  first.reset();
  EXPECT_EQ(open_in_child(dir.path()), 0);
  // The child never destroyed its cache, so this also shows that ownership ends with the process
  // that held it.
  EXPECT_NE(open_cache(dir.path()), nullptr);
}

// Each case seeds files for `a` and `b`, adds an index and some strays, opens the cache, and then
// admits `c` to see that numbering goes on correctly.
TEST(SegmentCacheOpen, RecoversFromTheFilesAndTheIndex) {
  const auto a = make_segment(10, 1), b = make_segment(20, 2), c = make_segment(30, 3);
  const std::string bytes_a(a.bytes.begin(), a.bytes.end());
  const std::string bytes_b(b.bytes.begin(), b.bytes.end());
  // It has the 64 characters of a blob id, but `z` is not a hex digit, so the file is not taken
  // for an object.
  const std::string kept_id = "zz" + std::string(62, '0');
  struct Case {
    const char* name;
    std::string index;                      // absent when empty
    // A generation of 0 means that the entry is numbered afresh; the real number is then checked
    // through fresh_mask.
    std::map<BlobId, IndexEntry> expected;  // entries after open
    bool quarantined;
  };
  // In the second case the index claims sizes 99 and 10 but the files give 10 and 20, while
  // generations 5 and 4 are kept. In the third, b has a file and no index line, so it gets 9, one
  // past the 8 recorded for c, although c's own entry is dropped. In the fifth, one bad line costs
  // b its valid generation 9 too, because the index is set aside as a whole.
  const Case cases[] = {
      {"generations come from the index",
       std::string(a.id.text()) + " 10 5\n" + std::string(b.id.text()) + " 20 9\n",
       {{a.id, {10, 5}}, {b.id, {20, 9}}},
       false},
      {"the files decide sizes",
       std::string(a.id.text()) + " 99 5\n" + std::string(b.id.text()) + " 10 4\n",
       {{a.id, {10, 5}}, {b.id, {20, 4}}},
       false},
      {"entries without a file are dropped",
       std::string(a.id.text()) + " 10 5\n" + std::string(c.id.text()) + " 30 8\n",
       {{a.id, {10, 5}}, {b.id, {20, 9}}},
       false},
      {"no index: fresh generations", "", {{a.id, {10, 0}}, {b.id, {20, 0}}}, false},
      {"a fourth column sets the index aside",
       std::string(a.id.text()) + " 10 5 1\n" + std::string(b.id.text()) + " 20 9\n",
       {{a.id, {10, 0}}, {b.id, {20, 0}}},
       true},
      {"a size of letters sets the index aside",
       std::string(a.id.text()) + " ten 5\n",
       {{a.id, {10, 0}}, {b.id, {20, 0}}},
       true},
  };
  for (const Case& c_ : cases) {
    SCOPED_TRACE(c_.name);
    ScratchDir dir;
    const fs::path& root = dir.path();
    write_file(object_file(root, a.id), bytes_a);
    write_file(object_file(root, b.id), bytes_b);
    if (!c_.index.empty()) write_file(root / "index", c_.index);
    // Left-overs and strays of the cache's own making...
    write_file(root / "tmp" / (std::string(a.id.text()) + "-7"), "partial");
    write_file(root / "objects" / "ab" / "0123", "x");
    // ...and files that are not the cache's, which must survive.
    write_file(root / "tmp" / "notes.txt", "mine");
    write_file(root / "objects" / "readme", "mine");
    write_file(root / "objects" / "ab" / "xyz", "mine");
    write_file(object_file(root, kept_id), "mine");
    fs::create_directories(root / "tmp" / "sub");

    auto cache = open_cache(root);
    auto entries = entries_of(*cache);
    // Equal sizes also rule out an entry made from one of the stray files.
    ASSERT_EQ(entries.size(), c_.expected.size());
    std::uint64_t fresh_mask = 0;
    for (const auto& [id, want] : c_.expected) {
      // Checked before the lookups below, since operator[] would insert a default entry for a
      // missing id.
      ASSERT_TRUE(entries.contains(id));
      EXPECT_EQ(entries[id].size, want.size);
      if (want.generation != 0) {
        EXPECT_EQ(entries[id].generation, want.generation);
      } else {
        fresh_mask |= 1u << entries[id].generation;  // numbered from 1 in listing order
      }
    }
    // Generations 1 and 2 set bits 1 and 2, giving 0b110 whichever file was listed first. A
    // repeated number would leave a single bit, and a generation of 0 would set bit 0.
    if (fresh_mask != 0) {
      EXPECT_EQ(fresh_mask, 0b110u);
    }
    EXPECT_EQ(cache->stats()->disk_entries.load(), entries.size());
    // The contents are 10 + 20 = 30 bytes, and each of the two entries is charged 96 bytes on top,
    // so the total is 222.
    EXPECT_EQ(cache->stats()->disk_bytes.load(), 30u + 2 * 96);

    bool quarantined = false;
    for (const auto& entry : fs::directory_iterator(root)) {
      quarantined |= entry.path().filename().string().starts_with("index.corrupt-");
    }
    EXPECT_EQ(quarantined, c_.quarantined);
    EXPECT_FALSE(fs::exists(root / "tmp" / (std::string(a.id.text()) + "-7")));
    EXPECT_FALSE(fs::exists(root / "objects" / "ab" / "0123"));
    for (fs::path kept :
         {root / "tmp" / "notes.txt", root / "objects" / "readme", root / "objects" / "ab" / "xyz",
          object_file(root, kept_id), root / "tmp" / "sub"}) {
      EXPECT_TRUE(fs::exists(kept)) << kept;
    }
    // The index is rewritten at open with exactly the surviving entries, and a later admission
    // continues after the largest generation.
    std::uint64_t largest = 0;
    for (const auto& [id, entry] : entries)
      largest = std::max(largest, entry.generation);
    // In the first case the largest generation is 9, so `c` gets 10; without an index the files
    // took 1 and 2, so it gets 3.
    cache->admit(c.id, c.bytes);
    EXPECT_EQ(entries_of(*cache)[c.id].generation, largest + 1);
    // Reads the file back through the parser, which shows that the admission reached the disk
    // while the cache is still open. Ids and generations are compared, not sizes.
    EXPECT_EQ(*parse_index_file(testing::read_file(root / "index")),
              (RecordedIndex{{a.id, entries[a.id].generation},
                             {b.id, entries[b.id].generation},
                             {c.id, largest + 1}}));
  }
}

TEST(SegmentCacheOpen, EvictsDownToCapacityWithoutCountingIt) {
  ScratchDir dir;
  const auto a = make_segment(100, 1), b = make_segment(100, 2);
  // The content is filler: names, sizes and generations decide the outcome of this test.
  write_file(object_file(dir.path(), a.id), std::string(100, 'x'));
  write_file(object_file(dir.path(), b.id), std::string(100, 'y'));
  write_file(dir.path() / "index",
             std::string(a.id.text()) + " 100 2\n" + std::string(b.id.text()) + " 100 1\n");
  // Each entry weighs 100 + 96 = 196 bytes, so the pair needs 392 and one fits into 250. `b` has
  // the lower generation, 1 against 2, and goes first.
  auto cache = open_cache(dir.path(), 250);
  auto entries = entries_of(*cache);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(entries.contains(a.id));
  EXPECT_FALSE(fs::exists(object_file(dir.path(), b.id)));
  // Trimming at open leaves the eviction counter at zero, so it does not blur the evictions made
  // while the cache is in use.
  EXPECT_EQ(cache->stats()->evicted_entries.load(), 0u);
  EXPECT_EQ(cache->stats()->disk_bytes.load(), 196u);
}

TEST(SegmentCacheOpen, FailsWhenADamagedIndexCannotBeSetAside) {
  ScratchDir dir;
  // Opening once builds the directory layout, and the reset gives up ownership so that the damaged
  // index can be met by a new open.
  auto made = open_cache(dir.path());
  made.reset();
  write_file(dir.path() / "index", "garbage\n");
  // Setting the index aside is a rename, so refusing that call on the index makes the quarantine
  // fail.
  FileFault refused(FileCall::Rename, name_ends_with("/index"), EACCES);
  auto cache = SegmentCache::open({dir.path(), 1000, 0});
  ASSERT_FALSE(cache.has_value());
  // The text carries both causes: why the index was rejected, with its line, and why it could not
  // be moved.
  EXPECT_EQ(cache.error().text,
            "cannot quarantine corrupt cache index (malformed segment cache index line 1): "
            "Permission denied");
  EXPECT_EQ(cache.error().code, std::errc::permission_denied);
  EXPECT_EQ(refused.hits(), 1);
  // The failed open leaves the damaged index as it was instead of replacing it with an empty one.
  EXPECT_EQ(testing::read_file(dir.path() / "index"), "garbage\n");
}

}  // namespace
}  // namespace tavoro::store
