// Loading a published people snapshot (100,000 people, about 800,000 datoms in EAVT segments under
// an index manifest) from a directory-tree store: straight from the store, and through a warm
// segment cache. The pace is set by what the load cannot avoid: plain reads of the same segment
// files, splitting them into records, decoding the index keys and building the value. A memory
// hit through the cached source is measured against the cache's memory tier alone.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "people_db.hpp"
#include "snapshot_writer.hpp"
#include "store_records.hpp"
#include "tavoro/core/index_key.hpp"
#include "tavoro/db/decoded_schema.hpp"
#include "tavoro/peer/cached_segment_source.hpp"
#include "tavoro/peer/snapshot_load.hpp"
#include "tavoro/peer/store_segment_source.hpp"
#include "tavoro/runtime/block_on.hpp"
#include "tavoro/store/filesystem_store.hpp"
#include "tavoro/store/index_manifest.hpp"

namespace {

namespace fs = std::filesystem;
using tavoro::store::Bytes;

constexpr std::uint64_t kPeople = 100'000;
constexpr std::size_t kRecordsPerSegment = 4096;

// The people database published into a scratch store, once per process.
class PublishedPeople {
 public:
  PublishedPeople() {
    std::string pattern = (fs::temp_directory_path() / "tavoro-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
    auto opened = tavoro::store::FilesystemStore::open(dir_ / "store");
    if (!opened) std::abort();
    store_ = *opened;
    const auto people = tavoro::testing::generate_people(kPeople);
    spec_ =
        tavoro::testing::user_snapshot_spec_of(tavoro::testing::build_people_db(people), "people");
    spec_.records_per_segment = kRecordsPerSegment;
    written_ = tavoro::testing::write_snapshot(*store_, spec_);
  }
  ~PublishedPeople() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  const tavoro::store::SharedStore& store() const { return store_; }
  const tavoro::testing::SnapshotSpec& spec() const { return spec_; }
  const tavoro::testing::WrittenSnapshot& written() const { return written_; }
  fs::path blob_file(const tavoro::store::BlobId& id) const {
    return dir_ / "store" / "blobs" / id.text();
  }
  fs::path cache_dir() const { return dir_ / "cache"; }

 private:
  fs::path dir_;
  tavoro::store::SharedStore store_;
  tavoro::testing::SnapshotSpec spec_;
  tavoro::testing::WrittenSnapshot written_;
};

const PublishedPeople& published() {
  static const PublishedPeople instance;
  return instance;
}

Bytes read_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  Bytes bytes(fs::file_size(path));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return bytes;
}

// The floor: the manifest and every segment read with read(), split, decoded and built.
tavoro::db::Db reference_load() {
  const PublishedPeople& people = published();
  const tavoro::db::Schema schema = tavoro::db::schema_from_attributes(people.spec().attributes);
  {
    const Bytes manifest_bytes = read_file(people.blob_file(people.written().current_root));
    const auto manifest = tavoro::store::parse_index_manifest(manifest_bytes).value();
    std::vector<tavoro::core::Datom> datoms;
    for (const auto& child : manifest.children) {
      const Bytes segment = read_file(people.blob_file(child));
      const std::vector<Bytes> records = tavoro::store::parse_segment_records(segment).value();
      for (const Bytes& record : records) {
        const std::string_view key(reinterpret_cast<const char*>(record.data()), record.size());
        datoms.push_back(
            tavoro::core::decode_index_key(tavoro::core::IndexKind::Eavt, key).value());
      }
    }
    return tavoro::db::db_from_datoms(people.spec().basis_t, people.spec().next_user_sequence,
                                      schema, people.spec().attributes.idents,
                                      tavoro::core::KeywordInterner{}, std::move(datoms));
  }
}

void BM_ReferenceLoad(benchmark::State& state) {
  for (auto _ : state) {
    tavoro::db::Db db = reference_load();
    benchmark::DoNotOptimize(db);
  }
  state.counters["datoms"] = static_cast<double>(published().spec().current.size());
}
BENCHMARK(BM_ReferenceLoad)->Unit(benchmark::kMillisecond)->UseRealTime();

asio::awaitable<tavoro::db::Db> reference_task() {
  co_return reference_load();
}

// The same floor inside a task on the runtime's workers, where the snapshot load runs (their
// allocations come from the allocator's per-thread arenas).
void BM_ReferenceLoadOnRuntime(benchmark::State& state) {
  for (auto _ : state) {
    tavoro::db::Db db = tavoro::runtime::block_on(reference_task());
    benchmark::DoNotOptimize(db);
  }
}
BENCHMARK(BM_ReferenceLoadOnRuntime)->Unit(benchmark::kMillisecond)->UseRealTime();

void load_through(benchmark::State& state, const tavoro::peer::SharedSegmentSource& source) {
  for (auto _ : state) {
    auto loaded =
        tavoro::runtime::block_on(tavoro::peer::load_published_snapshot(source, "people", nullptr));
    if (!loaded || !*loaded) std::abort();
    benchmark::DoNotOptimize(loaded);
  }
}

void BM_LoadFromStore(benchmark::State& state) {
  load_through(state, tavoro::peer::store_segment_source(published().store()));
}
BENCHMARK(BM_LoadFromStore)->Unit(benchmark::kMillisecond)->UseRealTime();

// A cached source whose cache holds every segment in both tiers.
tavoro::peer::SharedSegmentSource warm_cached_source(
    std::shared_ptr<tavoro::store::SegmentCache>& cache) {
  const PublishedPeople& people = published();
  fs::remove_all(people.cache_dir());
  cache = tavoro::store::SegmentCache::open({people.cache_dir(), 1ull << 30, 512ull << 20}).value();
  auto source = tavoro::peer::cached_segment_source(
      cache, tavoro::peer::store_segment_source(people.store()));
  auto warming =
      tavoro::runtime::block_on(tavoro::peer::load_published_snapshot(source, "people", nullptr));
  if (!warming || !*warming) std::abort();
  return source;
}

void BM_LoadThroughWarmCache(benchmark::State& state) {
  std::shared_ptr<tavoro::store::SegmentCache> cache;
  const auto source = warm_cached_source(cache);
  cache.reset();
  load_through(state, source);
}
BENCHMARK(BM_LoadThroughWarmCache)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr int kHitsPerRound = 1000;

using Clock = std::chrono::steady_clock;

struct HitRound {
  std::size_t bytes = 0;
  Clock::duration elapsed{};
};

// The round is timed inside the task: handing it to a worker and back is not part of a hit.
asio::awaitable<HitRound> fetch_repeatedly(tavoro::peer::SharedSegmentSource source,
                                           tavoro::store::BlobId id) {
  HitRound round;
  const auto start = Clock::now();
  for (int i = 0; i < kHitsPerRound; ++i) {
    auto fetching = source->fetch_segment(id);
    auto fetched = co_await std::move(fetching);
    round.bytes += (*fetched)->size();
  }
  round.elapsed = Clock::now() - start;
  co_return round;
}

// One segment from the memory tier through the cached source, a round of hits inside one task
// ...
void BM_MemoryHitThroughSource(benchmark::State& state) {
  std::shared_ptr<tavoro::store::SegmentCache> cache;
  const auto source = warm_cached_source(cache);
  const auto id = published().written().current_segments.front();
  for (auto _ : state) {
    const HitRound round = tavoro::runtime::block_on(fetch_repeatedly(source, id));
    benchmark::DoNotOptimize(round.bytes);
    state.SetIterationTime(std::chrono::duration<double>(round.elapsed).count());
  }
  state.SetItemsProcessed(state.iterations() * kHitsPerRound);
}
BENCHMARK(BM_MemoryHitThroughSource)->UseManualTime();

// ... and from the memory tier alone, the same round on the benchmark's thread.
void BM_MemoryHitOfTheCache(benchmark::State& state) {
  std::shared_ptr<tavoro::store::SegmentCache> cache;
  const auto source = warm_cached_source(cache);
  const auto id = published().written().current_segments.front();
  for (auto _ : state) {
    std::size_t bytes = 0;
    const auto start = Clock::now();
    for (int i = 0; i < kHitsPerRound; ++i)
      bytes += cache->get_memory(id)->size();
    benchmark::DoNotOptimize(bytes);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations() * kHitsPerRound);
}
BENCHMARK(BM_MemoryHitOfTheCache)->UseManualTime();

}  // namespace

// The store is published before any benchmark runs, so that no first iteration pays for it.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  published();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
