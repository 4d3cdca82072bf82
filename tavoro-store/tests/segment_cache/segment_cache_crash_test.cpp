#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "cache_test_support.hpp"
#include "tavoro/runtime/block_on.hpp"
#include "tavoro/store/segment_cache/segment_cache.hpp"

namespace tavoro::store {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kCapacity = 24 * (4096 + 96);

// Admits segments into the cache at `dir` until killed; exits non-zero if it cannot open.
[[noreturn]] void admit_forever(const fs::path& dir, std::uint32_t first_seed) {
  auto cache = SegmentCache::open({dir, kCapacity, 0});
  if (!cache) ::_exit(1);
  for (std::uint32_t seed = first_seed;; ++seed) {
    auto segment = testing::make_segment(4096 + (seed % 7) * 100, seed);
    (*cache)->admit(segment.id, segment.bytes);
  }
}

// Every indexed entry must be there in full: its read checks the length and the digest.
void expect_every_entry_verifies(SegmentCache& cache) {
  std::vector<BlobId> ids;
  for (const auto& entry : testing::lock_disk(cache)->index())
    ids.push_back(entry.first);
  for (const BlobId& id : ids)
    EXPECT_NE(runtime::block_on(cache.read_disk(id)), nullptr) << id.text();
  EXPECT_EQ(cache.stats()->corrupt_entries.load(), 0u);
  EXPECT_EQ(cache.stats()->disk_hits.load(), ids.size());
}

// Waits until the index file at `dir` is non-empty, polling; gives up after a minute (a child
// that never admits then fails the test below).
void wait_for_an_indexed_entry(const fs::path& dir) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  std::error_code ec;
  while (!(fs::file_size(dir / "index", ec) > 0 && !ec) &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST(SegmentCacheCrash, KilledDuringAdmissionReopensConsistent) {
  testing::ScratchDir dir;
  std::size_t entries_seen = 0;
  for (int round = 0; round < 6; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) admit_forever(dir.path(), static_cast<std::uint32_t>(round) * 100000);
    // The child has admitted something once the index names an entry: a slow child (under a
    // sanitizer, on a busy machine) would otherwise be killed before its first admission.
    wait_for_an_indexed_entry(dir.path());
    // Varied delays land the kill at different points of an admission.
    std::this_thread::sleep_for(std::chrono::milliseconds(30 + round * 13));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the admitting child stopped on its own";

    auto cache = testing::open_cache(dir.path(), kCapacity);
    ASSERT_NE(cache, nullptr);
    expect_every_entry_verifies(*cache);
    entries_seen = std::max(entries_seen, testing::lock_disk(*cache)->index().size());
    for (const auto& name : fs::directory_iterator(dir.path() / "tmp")) {
      ADD_FAILURE() << "left-over admission file " << name.path();
    }
  }
  EXPECT_GT(entries_seen, 0u);
}

}  // namespace
}  // namespace tavoro::store
