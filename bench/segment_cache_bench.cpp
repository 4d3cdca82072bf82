// Segment cache costs for 64 KiB segments: a memory hit, a disk hit (read on the blocking pool,
// length and digest checked), admission with eviction at steady state, and the floor a disk hit
// is measured against: reading the same object file with plain read() and hashing it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tavoro/core/blake3.hpp"
#include "tavoro/runtime/block_on.hpp"
#include "tavoro/runtime/blocking.hpp"
#include "tavoro/store/segment_cache/segment_cache.hpp"

namespace {

namespace fs = std::filesystem;
using tavoro::store::BlobId;
using tavoro::store::SegmentBytes;
using tavoro::store::SegmentCache;

constexpr std::size_t kSegmentSize = 64 * 1024;
constexpr std::uint64_t kCharge = kSegmentSize + 96;

struct Segment {
  std::vector<std::uint8_t> bytes;
  BlobId id = tavoro::store::blob_id_of({});
};

Segment make_segment(std::uint32_t seed) {
  Segment segment;
  segment.bytes.resize(kSegmentSize);
  for (std::size_t i = 0; i < kSegmentSize; ++i) {
    segment.bytes[i] = static_cast<std::uint8_t>((i * 131 + seed * 7919) >> 3);
  }
  segment.id = tavoro::store::blob_id_of(segment.bytes);
  return segment;
}

class ScratchCache {
 public:
  ScratchCache(std::uint64_t capacity, std::uint64_t memory) {
    std::string pattern = (fs::temp_directory_path() / "tavoro-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
    auto cache = SegmentCache::open({dir_, capacity, memory});
    if (!cache) std::abort();
    cache_ = *cache;
  }
  ~ScratchCache() {
    cache_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  SegmentCache& operator*() const { return *cache_; }
  SegmentCache* operator->() const { return cache_.get(); }

 private:
  fs::path dir_;
  std::shared_ptr<SegmentCache> cache_;
};

void BM_MemoryHit(benchmark::State& state) {
  ScratchCache cache(16 * kCharge, 16 * kCharge);
  Segment segment = make_segment(1);
  cache->insert_memory(segment.id,
                       std::make_shared<const std::vector<std::uint8_t>>(segment.bytes));
  for (auto _ : state)
    benchmark::DoNotOptimize(cache->get_memory(segment.id));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSegmentSize));
}
BENCHMARK(BM_MemoryHit);

// The loop runs inside one task, as the peer would call it, so that each iteration costs one
// read_disk and not a thread hand-off of the benchmark's own.
void BM_DiskHit(benchmark::State& state) {
  ScratchCache cache(16 * kCharge, 0);
  Segment segment = make_segment(1);
  cache->admit(segment.id, segment.bytes);
  auto loop = [](benchmark::State& s, SegmentCache& c, BlobId id) -> asio::awaitable<int> {
    for (auto _ : s) {
      // A named awaitable: g++ 12 mishandles temporaries with destructors inside co_await.
      auto read = c.read_disk(id);
      SegmentBytes bytes = co_await std::move(read);
      if (!bytes) std::abort();
      benchmark::DoNotOptimize(bytes);
    }
    co_return 0;
  };
  tavoro::runtime::block_on(loop(state, *cache, segment.id));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSegmentSize));
}
BENCHMARK(BM_DiskHit)->UseRealTime();

// The floor of a disk hit: open, read and close the same object file and hash its bytes.
void BM_PlainReadAndHash(benchmark::State& state) {
  ScratchCache cache(16 * kCharge, 0);
  Segment segment = make_segment(1);
  cache->admit(segment.id, segment.bytes);
  const fs::path path = cache->object_path(segment.id);
  std::vector<std::uint8_t> buffer(kSegmentSize);
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::size_t filled = 0;
    while (filled < buffer.size()) {
      ssize_t got = ::read(fd, buffer.data() + filled, buffer.size() - filled);
      if (got <= 0) std::abort();
      filled += static_cast<std::size_t>(got);
    }
    ::close(fd);
    benchmark::DoNotOptimize(tavoro::core::blake3_256(buffer));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSegmentSize));
}
BENCHMARK(BM_PlainReadAndHash)->UseRealTime();

// What a disk hit pays for leaving the async worker: one round trip through the blocking pool
// with an empty job.
void BM_BlockingPoolRoundTrip(benchmark::State& state) {
  auto loop = [](benchmark::State& s) -> asio::awaitable<int> {
    for (auto _ : s)
      benchmark::DoNotOptimize(co_await tavoro::runtime::spawn_blocking([] { return 0; }));
    co_return 0;
  };
  tavoro::runtime::block_on(loop(state));
}
BENCHMARK(BM_BlockingPoolRoundTrip)->UseRealTime();

// Steady state: the cache holds 64 segments and every admission evicts the oldest. Each
// admission writes and flushes the object file and rewrites the index.
void BM_Admission(benchmark::State& state) {
  constexpr std::uint32_t kDistinct = 128;
  ScratchCache cache(64 * kCharge, 0);
  std::vector<Segment> segments;
  for (std::uint32_t i = 0; i < kDistinct; ++i)
    segments.push_back(make_segment(i));
  std::size_t next = 0;
  for (auto _ : state) {
    const Segment& segment = segments[next++ % kDistinct];
    cache->admit(segment.id, segment.bytes);
  }
  if (cache->stats()->admission_failures.load() != 0) state.SkipWithError("admission failed");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSegmentSize));
}
BENCHMARK(BM_Admission)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
