// Pull: wide entities read once per entity and dispatched by attribute, and a recursion down a
// long chain of references.
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "tavoro/core/keyword_interner.hpp"
#include "tavoro/db/db.hpp"
#include "tavoro/db/db_indexes.hpp"
#include "tavoro/query/pull/pull.hpp"

namespace {

using tavoro::core::Datom;
using tavoro::core::DatomValue;
using tavoro::core::EdnValue;
using tavoro::core::EntityId;
using tavoro::core::Keyword;
using tavoro::db::Db;

// Attribute ids run upward from here: the wide ones take 200 to 219, and the chain's reference
// attribute takes the next id, 220. Raising kWideAttributes moves that last id along with it.
constexpr std::uint64_t kAttributeBase = 200;
constexpr std::uint64_t kWideAttributes = 20;
constexpr std::uint64_t kWideEntities = 10'000;
constexpr std::uint64_t kChainLength = 100'000;

// The partition sits in the high bits and n is OR-ed in below it, so n must stay under 2 to the
// power kPartitionShift or it would alter the partition.
EntityId user(std::uint64_t n) {
  return EntityId{(EntityId::kUserPartition << EntityId::kPartitionShift) | n};
}

// A database whose attributes are :a/0 ... (longs and strings by turn) and :chain/next (a
// reference), with `datoms`; its indexes built, so that runs time pulls alone.
Db make_db(std::vector<Datom> datoms) {
  tavoro::db::Schema schema;
  tavoro::core::Idents idents;
  // Enters one attribute in the schema and in both directions of the ident maps under the same id,
  // so that keywords in a pull pattern and ids in datoms name the same attribute.
  auto declare = [&](std::uint64_t id, Keyword keyword, tavoro::core::ValueType type) {
    tavoro::core::Attribute attribute;
    attribute.id = EntityId{id};
    attribute.value_type = type;
    schema.attrs[EntityId{id}] = attribute;
    idents.by_keyword[keyword] = EntityId{id};
    idents.by_id[EntityId{id}] = keyword;
  };
  // Even numbers are longs and odd ones strings; wide_db picks its values by the same parity, so
  // the two must change together.
  for (std::uint64_t i = 0; i < kWideAttributes; ++i) {
    declare(kAttributeBase + i, tavoro::core::make_keyword("a", std::to_string(i)),
            i % 2 ? tavoro::core::ValueType::Str : tavoro::core::ValueType::Long);
  }
  declare(kAttributeBase + kWideAttributes, tavoro::core::make_keyword("chain", "next"),
          tavoro::core::ValueType::Ref);
  Db db = tavoro::db::db_from_datoms(1, 0, schema, idents, tavoro::core::KeywordInterner{},
                                     std::move(datoms));
  (void)tavoro::db::db_indexes(db);
  return db;
}

const Db& wide_db() {
  // Built on the first call and kept for the whole process. Callers fetch it before their timing
  // loop, which keeps the construction out of the measurement.
  static const Db db = [] {
    std::vector<Datom> datoms;
    for (std::uint64_t e = 0; e < kWideEntities; ++e) {
      for (std::uint64_t i = 0; i < kWideAttributes; ++i) {
        // Unique across the whole database: entity 3, attribute 5 gives 3 * 20 + 5 = 65, stored as
        // the string "value-65".
        const auto n = static_cast<std::int64_t>(e * kWideAttributes + i);
        DatomValue v =
            i % 2 ? DatomValue::str("value-" + std::to_string(n)) : DatomValue::long_value(n);
        datoms.push_back(Datom{user(e), EntityId{kAttributeBase + i}, v, EntityId::tx_entity(1)});
      }
    }
    return make_db(std::move(datoms));
  }();
  return db;
}

const Db& chain_db() {
  static const Db db = [] {
    std::vector<Datom> datoms;
    const EntityId next{kAttributeBase + kWideAttributes};
    // Stops one short of the length: the last datom links user 99,998 to user 99,999, which has no
    // reference of its own, and there the recursion ends.
    for (std::uint64_t e = 0; e + 1 < kChainLength; ++e) {
      datoms.push_back(Datom{user(e), next, DatomValue::ref(user(e + 1)), EntityId::tx_entity(1)});
    }
    return make_db(std::move(datoms));
  }();
  return db;
}

EdnValue pattern_of(std::vector<EdnValue> items) {
  return EdnValue::vector(std::move(items));
}

void pull_every_wide_entity(benchmark::State& state, const EdnValue& pattern) {
  const Db& db = wide_db();
  for (auto _ : state) {
    for (std::uint64_t e = 0; e < kWideEntities; ++e) {
      auto result = tavoro::query::pull(db, pattern, user(e).value, {});
      benchmark::DoNotOptimize(result);
    }
  }
  // One iteration pulls all the entities, so the reported rate is entities per second, not passes.
  state.SetItemsProcessed(state.iterations() * kWideEntities);
}

// [*] on each of 10,000 entities of 20 attributes.
void BM_PullWildcard(benchmark::State& state) {
  pull_every_wide_entity(state, pattern_of({EdnValue::symbol("*")}));
}
BENCHMARK(BM_PullWildcard)->Unit(benchmark::kMillisecond);

// Three named attributes of the 20, on each of 10,000 entities.
void BM_PullNamedAttributes(benchmark::State& state) {
  std::vector<EdnValue> items;
  // Attributes 0, 9 and 19 have ids 200, 209 and 219, the first, a middle and the last of the wide
  // range: one long and two strings.
  for (const char* name : {"0", "9", "19"}) {
    items.push_back(EdnValue::keyword(tavoro::core::make_keyword("a", name)));
  }
  pull_every_wide_entity(state, pattern_of(std::move(items)));
}
BENCHMARK(BM_PullNamedAttributes)->Unit(benchmark::kMillisecond);

// [:db/id {:chain/next ...}] from the head of a chain of 100,000 references.
void BM_PullChainRecursion(benchmark::State& state) {
  const Db& db = chain_db();
  const EdnValue pattern =
      pattern_of({EdnValue::keyword(tavoro::core::make_keyword("db", "id")),
                  EdnValue::map({{EdnValue::keyword(tavoro::core::make_keyword("chain", "next")),
                                  EdnValue::symbol("...")}})});
  for (auto _ : state) {
    auto result = tavoro::query::pull(db, pattern, user(0).value, {});
    benchmark::DoNotOptimize(result);
  }
  // Each iteration is a single pull, but it counts as one item per entity of the chain, which
  // gives a cost per recursion level.
  state.SetItemsProcessed(state.iterations() * kChainLength);
}
BENCHMARK(BM_PullChainRecursion)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
