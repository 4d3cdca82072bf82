// The index layout against plain arrays of the same fixed-width entries, on the people database
// of 1,000,000 people (8,000,021 datoms): a point lookup of one entity's EAVT range by tree
// search and through the entity directory, a prefix scan per entry, a full build against
// std::sort, and the load of the whole database with its live heap per datom. Each pair runs
// in one program so the ratios hold on a shared machine.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "people_db.hpp"
#include "tavoro/db/db_indexes.hpp"
#include "tavoro/db/index_access.hpp"

namespace {

using tavoro::core::EntityId;
using tavoro::core::IndexKind;
using namespace tavoro::db;

constexpr std::uint64_t kPeople = 1000000;
const EntityId kAge{100};  // :person/age, the first attribute in keyword order

struct Loaded {
  std::unique_ptr<const Db> db;
  double load_seconds = 0;
  double load_cpu_seconds = 0;  // of every thread of the process
  double heap_per_datom = 0;
  // With the directories that the first lookups build beside the indexes as well.
  double heap_per_datom_with_directories = 0;
  std::size_t datoms = 0;
};

// Bytes allocated and not freed, the large blocks the allocator maps on their own included.
std::size_t live_heap_bytes() {
  struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// The database built once, timed from the generated people to built indexes and statistics,
// with the live heap it holds.
const Loaded& loaded() {
  static const Loaded value = [] {
    Loaded out;
    std::size_t before = live_heap_bytes();
    {
      auto people = tavoro::testing::generate_people(kPeople);
      auto start = std::chrono::steady_clock::now();
      std::clock_t cpu_start = std::clock();
      out.db = std::make_unique<const Db>(tavoro::testing::build_people_db(people));
      (void)planner_stats(*out.db);
      out.load_seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      out.load_cpu_seconds = static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;
    }
    out.datoms = out.db->recorded.size();
    out.heap_per_datom =
        static_cast<double>(live_heap_bytes() - before) / static_cast<double>(out.datoms);
    {
      IndexReader reader(*out.db);
      (void)reader.value_run(tavoro::testing::person_entity(0));
      for (IndexKind kind : {IndexKind::Aevt, IndexKind::Avet})
        (void)attribute_entries(*out.db, kind, kAge);
    }
    out.heap_per_datom_with_directories =
        static_cast<double>(live_heap_bytes() - before) / static_cast<double>(out.datoms);
    return out;
  }();
  return value;
}

const Db& people() {
  return *loaded().db;
}

std::vector<IndexEntry> plain_entries(IndexKind kind) {
  std::vector<IndexEntry> out;
  for (EntryTree::Cursor c = db_indexes(people()).of(kind).tree().begin(); c.valid(); c.next())
    out.push_back(c.entry());
  return out;
}

const std::vector<IndexEntry>& plain_eavt() {
  static const std::vector<IndexEntry> v = plain_entries(IndexKind::Eavt);
  return v;
}

// The place of each user-partition entity's first entry in plain_eavt(), by sequence.
const std::vector<std::uint32_t>& first_by_entity() {
  static const std::vector<std::uint32_t> first = [] {
    const auto& v = plain_eavt();
    std::vector<std::uint32_t> out(kPeople + 1000, 0);
    for (std::size_t i = v.size(); i-- > 0;) {
      std::uint64_t seq = v[i].e().sequence();
      if (v[i].e().partition() == EntityId::kUserPartition && seq < out.size())
        out[seq] = static_cast<std::uint32_t>(i);
    }
    return out;
  }();
  return first;
}

// The AEVT entries of :person/age in a plain array.
const std::vector<IndexEntry>& plain_ages() {
  static const std::vector<IndexEntry> v = [] {
    std::vector<IndexEntry> out;
    for (const IndexEntry& x : plain_entries(IndexKind::Aevt)) {
      if (x.a() == kAge) out.push_back(x);
    }
    return out;
  }();
  return v;
}

// Person entities in a random order, the same for every lookup benchmark.
const std::vector<EntityId>& lookups() {
  static const std::vector<EntityId> ids = [] {
    std::vector<EntityId> out;
    std::mt19937_64 rng(7);
    for (int i = 0; i < 4096; ++i)
      out.push_back(tavoro::testing::person_entity(static_cast<std::int64_t>(rng() % kPeople)));
    return out;
  }();
  return ids;
}

void BM_LoadPeople1M(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(&loaded());
  state.counters["load_s"] = loaded().load_seconds;
  state.counters["load_cpu_s"] = loaded().load_cpu_seconds;
  state.counters["heap_bytes_per_datom"] = loaded().heap_per_datom;
  state.counters["heap_bytes_per_datom_with_directories"] =
      loaded().heap_per_datom_with_directories;
  state.counters["datoms"] = static_cast<double>(loaded().datoms);
}
BENCHMARK(BM_LoadPeople1M)->Iterations(1)->Unit(benchmark::kMillisecond);

// Builds everything the lookup and scan rows read, before their first timed run: what a timed
// run builds counts in the run that sizes the row's iterations, and interleaved repetitions of
// a row all take that size (one slow first run leaves a row of one-iteration repetitions).
void build_fixtures(const benchmark::State& /*state*/) {
  (void)lookups();
  (void)first_by_entity();
  (void)plain_ages();
  (void)entity_entries(people(), lookups()[0]);
  (void)attribute_entries(people(), IndexKind::Aevt, kAge);
}

void BM_PointLookupTree(benchmark::State& state) {
  const auto& ids = lookups();
  std::size_t i = 0;
  for (auto _ : state) {
    IndexProbe probe;
    probe.e = ids[i++ % ids.size()];
    EntryRange r = scan_entries(people(), IndexKind::Eavt, probe);
    benchmark::DoNotOptimize(r.entry().slot());
  }
}
BENCHMARK(BM_PointLookupTree)->Setup(build_fixtures);

void BM_PointLookupVector(benchmark::State& state) {
  const auto& ids = lookups();
  const auto& v = plain_eavt();
  std::size_t i = 0;
  for (auto _ : state) {
    EntityId e = ids[i++ % ids.size()];
    auto it = std::lower_bound(v.begin(), v.end(), e,
                               [](const IndexEntry& x, EntityId k) { return x.e() < k; });
    benchmark::DoNotOptimize(it->slot());
  }
}
BENCHMARK(BM_PointLookupVector)->Setup(build_fixtures);

void BM_PointLookupDirectoryRange(benchmark::State& state) {
  const auto& ids = lookups();
  (void)entity_entries(people(), ids[0]);
  std::size_t i = 0;
  for (auto _ : state) {
    EntryRange r = entity_entries(people(), ids[i++ % ids.size()]);
    benchmark::DoNotOptimize(r.entry().slot());
  }
}
BENCHMARK(BM_PointLookupDirectoryRange)->Setup(build_fixtures);

void BM_PointLookupDirectory(benchmark::State& state) {
  const auto& ids = lookups();
  IndexReader reader(people());
  std::size_t i = 0;
  for (auto _ : state) {
    EntityRun run = reader.entity_run(ids[i++ % ids.size()]);
    benchmark::DoNotOptimize(run.head.front().slot());
  }
}
BENCHMARK(BM_PointLookupDirectory)->Setup(build_fixtures);

void BM_PointLookupVectorByEntity(benchmark::State& state) {
  const auto& ids = lookups();
  const auto& v = plain_eavt();
  const auto& first = first_by_entity();
  std::size_t i = 0;
  for (auto _ : state) {
    EntityId e = ids[i++ % ids.size()];
    benchmark::DoNotOptimize(v[first[e.sequence()]].slot());
  }
}
BENCHMARK(BM_PointLookupVectorByEntity)->Setup(build_fixtures);

void BM_PrefixScanTree(benchmark::State& state) {
  std::size_t n = 0;
  for (auto _ : state) {
    std::uint64_t sum = 0;
    n = 0;
    for (EntryRange r = attribute_entries(people(), IndexKind::Aevt, kAge); r.valid(); r.next()) {
      sum += r.entry().slot();
      ++n;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.counters["ns_per_entry"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate |
                                                     benchmark::Counter::kInvert);
}
BENCHMARK(BM_PrefixScanTree)->Setup(build_fixtures)->Unit(benchmark::kMillisecond);

void BM_PrefixScanVector(benchmark::State& state) {
  const auto& v = plain_ages();
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (const IndexEntry& x : v)
      sum += x.slot();
    benchmark::DoNotOptimize(sum);
  }
  state.counters["ns_per_entry"] = benchmark::Counter(
      static_cast<double>(v.size()),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PrefixScanVector)->Setup(build_fixtures)->Unit(benchmark::kMillisecond);

void BM_FullBuild8M(benchmark::State& state) {
  const Db& db = people();
  for (auto _ : state) {
    IndexSet set = build_index_set(db.recorded, {}, [&db](EntityId a) {
      auto it = db.schema.attrs.find(a);
      if (it == db.schema.attrs.end()) return AttrIndexing{};
      return AttrIndexing{.avet = it->second.indexed || it->second.unique.has_value(),
                          .no_history = it->second.no_history};
    });
    benchmark::DoNotOptimize(set.maps[0].size());
    state.PauseTiming();
    set = IndexSet();
    state.ResumeTiming();
  }
}
// CPU time of every thread: the build runs on several.
BENCHMARK(BM_FullBuild8M)->Iterations(3)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

void BM_StdSort8M(benchmark::State& state) {
  std::vector<IndexEntry> source;
  for (const IndexEntry& x : people().recorded.entries())
    source.push_back(x);
  std::mt19937_64 rng(1);
  std::shuffle(source.begin(), source.end(), rng);
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<IndexEntry> v = source;
    state.ResumeTiming();
    std::sort(v.begin(), v.end(), [](const IndexEntry& x, const IndexEntry& y) {
      return entry_cmp<IndexKind::Eavt>(x, y, false) < 0;
    });
    benchmark::DoNotOptimize(v.data());
  }
}
BENCHMARK(BM_StdSort8M)->Iterations(3)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
