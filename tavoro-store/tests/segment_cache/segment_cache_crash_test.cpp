#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "cache_test_support.hpp"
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

// Every indexed entry must be there in full: the object file's length is the indexed size and
// its bytes hash to the id.
void expect_every_entry_verifies(SegmentCache& cache) {
  auto disk = cache.lock_disk();
  for (const auto& [id, entry] : disk->index()) {
    std::string bytes = testing::read_file(disk->object_path(id));
    EXPECT_EQ(bytes.size(), entry.size) << id;
    EXPECT_EQ(core::digest_hex(core::blake3_256(bytes)), id);
  }
}

TEST(SegmentCacheCrash, KilledDuringAdmissionReopensConsistent) {
  testing::ScratchDir dir;
  std::size_t entries_seen = 0;
  for (int round = 0; round < 6; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) admit_forever(dir.path(), static_cast<std::uint32_t>(round) * 100000);
    // Varied delays land the kill at different points of an admission.
    std::this_thread::sleep_for(std::chrono::milliseconds(30 + round * 13));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the admitting child stopped on its own";

    auto cache = testing::open_cache(dir.path(), kCapacity);
    ASSERT_NE(cache, nullptr);
    expect_every_entry_verifies(*cache);
    entries_seen = std::max(entries_seen, cache->lock_disk()->index().size());
    for (const auto& name : fs::directory_iterator(dir.path() / "tmp")) {
      ADD_FAILURE() << "left-over admission file " << name.path();
    }
  }
  EXPECT_GT(entries_seen, 0u);
}

}  // namespace
}  // namespace tavoro::store
