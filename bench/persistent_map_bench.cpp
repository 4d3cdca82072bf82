// Persistent sorted map: bulk load, point inserts into a large map, and range scans.
#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "tavoro/db/persistent_map.hpp"

namespace {

using tavoro::db::PersistentMap;
using Map = PersistentMap<std::uint64_t>;

void put_be64(std::string& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>(v >> shift));
}

// A 30-byte key shaped like an index key: entity, attribute, a tagged 8-byte value and a tail.
std::string make_key(std::uint64_t n) {
  std::string key;
  put_be64(key, (std::uint64_t{2} << 42) | (n / 4));
  put_be64(key, 100 + n % 4);
  key.push_back(0x20);
  put_be64(key, n * 2654435761u);
  key.append("tail!");
  return key;
}

const std::vector<std::string>& sorted_keys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k;
    for (std::uint64_t i = 0; i < 1000000; ++i)
      k.push_back(make_key(i * 2));
    std::sort(k.begin(), k.end());
    return k;
  }();
  return keys;
}

Map load(const std::vector<std::string>& keys) {
  return Map::from_sorted(
      keys.size(), [&](std::size_t i) -> std::string_view { return keys[i]; },
      [](std::size_t i) { return std::uint64_t{i}; });
}

void BM_BulkLoad1M(benchmark::State& state) {
  const auto& keys = sorted_keys();
  for (auto _ : state)
    benchmark::DoNotOptimize(load(keys));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(keys.size()));
}
BENCHMARK(BM_BulkLoad1M)->Unit(benchmark::kMillisecond);

// Each insert makes a new version of a 1M-entry map (odd keys fall between the loaded ones);
// the previous version is dropped, as the peer drops superseded index versions.
void BM_PointInsertInto1M(benchmark::State& state) {
  Map map = load(sorted_keys());
  std::vector<std::string> fresh;
  std::mt19937_64 rng(1);
  for (int i = 0; i < 4096; ++i)
    fresh.push_back(make_key(rng() % 2000000 | 1));
  std::size_t i = 0;
  for (auto _ : state) {
    map.insert(fresh[i % fresh.size()], i);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PointInsertInto1M);

// Inserts that keep every version alive, so no node can be reused: the full path-copy cost.
void BM_PointInsertKeepingVersions(benchmark::State& state) {
  Map map = load(sorted_keys());
  std::vector<Map> kept;
  kept.reserve(1 << 20);
  std::mt19937_64 rng(2);
  for (auto _ : state) {
    map.insert(make_key(rng() % 2000000 | 1), 1);
    kept.push_back(map);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PointInsertKeepingVersions)->Iterations(100000);

void BM_RangeScan1M(benchmark::State& state) {
  Map map = load(sorted_keys());
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (Map::Cursor c = map.begin(); c.valid(); c.next())
      sum += c.value() + c.key().size();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(map.size()));
}
BENCHMARK(BM_RangeScan1M)->Unit(benchmark::kMillisecond);

void BM_PrefixScanOneEntity(benchmark::State& state) {
  Map map = load(sorted_keys());
  std::mt19937_64 rng(3);
  std::int64_t items = 0;
  for (auto _ : state) {
    std::string prefix = sorted_keys()[rng() % sorted_keys().size()].substr(0, 8);
    map.for_each_prefix(prefix, [&](std::string_view, std::uint64_t v) {
      benchmark::DoNotOptimize(v);
      ++items;
    });
  }
  state.SetItemsProcessed(items);
}
BENCHMARK(BM_PrefixScanOneEntity);

}  // namespace

BENCHMARK_MAIN();
