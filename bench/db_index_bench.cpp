// Database value: full index build, applying a transaction to built indexes, a prefix scan
// against a plain vector walk, and the memory the four indexes take, on a synthetic database of
// 1,000,000 datoms.
#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "tavoro/db/db.hpp"
#include "tavoro/db/db_indexes.hpp"

namespace {

using tavoro::core::Attribute;
using tavoro::core::Cardinality;
using tavoro::core::Datom;
using tavoro::core::DatomValue;
using tavoro::core::EntityId;
using tavoro::core::IndexKind;
using tavoro::core::ValueType;
namespace db = tavoro::db;

constexpr std::uint64_t kEntities = 200000;  // five datoms each
const EntityId kName{1000}, kAge{1001}, kFriend{1002}, kTags{1003};

EntityId user(std::uint64_t seq) {
  return EntityId{(std::uint64_t{2} << 42) | seq};
}

Attribute attribute(EntityId id, ValueType type) {
  Attribute a;
  a.id = id;
  a.value_type = type;
  return a;
}

db::Schema bench_schema() {
  db::Schema schema;
  schema.attrs[kName] = attribute(kName, ValueType::Str);
  schema.attrs[kName].unique = tavoro::core::Unique::Identity;
  schema.attrs[kName].indexed = true;
  schema.attrs[kAge] = attribute(kAge, ValueType::Long);
  schema.attrs[kFriend] = attribute(kFriend, ValueType::Ref);
  schema.attrs[kTags] = attribute(kTags, ValueType::Keyword);
  schema.attrs[kTags].cardinality = Cardinality::Many;
  return schema;
}

// Entity i: a name, an age, a friend and two tags, in transactions of 1000 entities.
std::vector<Datom> entity_datoms(std::uint64_t i, std::uint64_t t) {
  EntityId e = user(i), tx = EntityId::tx_entity(t);
  return {{e, kName, DatomValue::str("user-" + std::to_string(i)), tx, true},
          {e, kAge, DatomValue::long_value(static_cast<std::int64_t>(i % 90)), tx, true},
          {e, kFriend, DatomValue::ref(user((i * 7919) % kEntities)), tx, true},
          {e, kTags, DatomValue::keyword(i % 50), tx, true},
          {e, kTags, DatomValue::keyword(50 + i % 7), tx, true}};
}

const std::vector<Datom>& all_datoms() {
  static const std::vector<Datom> datoms = [] {
    std::vector<Datom> out;
    out.reserve(kEntities * 5);
    for (std::uint64_t i = 0; i < kEntities; ++i) {
      for (Datom& d : entity_datoms(i, 1 + i / 1000))
        out.push_back(std::move(d));
    }
    return out;
  }();
  return datoms;
}

db::Db fresh_db() {
  return db::db_from_datoms(kEntities / 1000, 0, bench_schema(), {}, {}, all_datoms());
}

// A database with its indexes built, shared by the benchmarks that read or extend it.
const db::Db& built_db() {
  static const db::Db value = [] {
    db::Db d = fresh_db();
    (void)db::db_indexes(d);
    return d;
  }();
  return value;
}

void BM_FullIndexBuild(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    db::Db d = fresh_db();
    state.ResumeTiming();
    benchmark::DoNotOptimize(&db::db_indexes(d));
    state.PauseTiming();
    d = db::Db();  // release outside the timing
    state.ResumeTiming();
  }
  state.counters["ns_per_datom"] = benchmark::Counter(
      static_cast<double>(all_datoms().size()),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FullIndexBuild)->Unit(benchmark::kMillisecond)->Iterations(3);

// 20 new entities of five datoms each onto the built value; the result's indexes are carried
// forward, not rebuilt.
void BM_Apply100DatomTx(benchmark::State& state) {
  const db::Db& base = built_db();
  std::vector<Datom> tx;
  std::uint64_t t = base.basis_t + 1;
  for (std::uint64_t i = 0; i < 20; ++i) {
    for (Datom& d : entity_datoms(kEntities + i, t))
      tx.push_back(std::move(d));
  }
  for (auto _ : state) {
    db::Db next = db::apply_tx_report(base, t, 0, tx);
    benchmark::DoNotOptimize(&next);
    state.PauseTiming();
    if (!db::indexes_built(next)) state.SkipWithError("indexes were not carried forward");
    next = db::Db();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Apply100DatomTx)->Unit(benchmark::kMicrosecond);

// Every datom of one attribute through an AEVT prefix scan, and the same datoms in a vector.
void BM_PrefixScanOneAttribute(benchmark::State& state) {
  const db::Db& d = built_db();
  std::string prefix =
      tavoro::core::index_key_prefix(IndexKind::Aevt, std::nullopt, kAge, std::nullopt);
  std::int64_t items = 0;
  for (auto _ : state) {
    std::int64_t sum = 0;
    for (db::IndexCursor c = db::scan_index_prefix(d, IndexKind::Aevt, prefix);
         c.valid() && c.key().starts_with(prefix); c.next()) {
      sum += c.value()->v.as_long();
      ++items;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(items);
}
BENCHMARK(BM_PrefixScanOneAttribute)->Unit(benchmark::kMillisecond);

void BM_VectorScanOneAttribute(benchmark::State& state) {
  std::vector<db::SharedDatom> same;
  for (const Datom& d : all_datoms()) {
    if (d.a == kAge) same.push_back(std::make_shared<const Datom>(d));
  }
  std::int64_t items = 0;
  for (auto _ : state) {
    std::int64_t sum = 0;
    for (const db::SharedDatom& d : same) {
      sum += d->v.as_long();
      ++items;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(items);
}
BENCHMARK(BM_VectorScanOneAttribute)->Unit(benchmark::kMillisecond);

// Bytes allocated and not freed, the large blocks the allocator maps on their own included.
std::size_t live_heap_bytes() {
  struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// Heap bytes the four indexes add to a value whose datoms are already recorded.
void BM_IndexMemory(benchmark::State& state) {
  for (auto _ : state) {
    db::Db d = fresh_db();
    std::size_t before = live_heap_bytes();
    (void)db::db_indexes(d);
    std::size_t after = live_heap_bytes();
    state.counters["index_bytes_per_datom"] =
        static_cast<double>(after - before) / static_cast<double>(all_datoms().size());
    state.counters["entries"] = static_cast<double>(db::db_indexes(d).of(IndexKind::Eavt).size() +
                                                    db::db_indexes(d).of(IndexKind::Aevt).size() +
                                                    db::db_indexes(d).of(IndexKind::Avet).size() +
                                                    db::db_indexes(d).of(IndexKind::Vaet).size());
  }
}
BENCHMARK(BM_IndexMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
