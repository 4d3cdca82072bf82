// Whole queries over a synthetic people database: joins, a predicate, grouping with aggregates,
// recursive rules and nested pull. The database is generated deterministically (mulberry32,
// seed 42) so that figures from different runs and machines are comparable. Each benchmark
// reports the size of its result as the counter `rows`.
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "edn_reader.hpp"
#include "tavoro/core/datom.hpp"
#include "tavoro/core/keyword_interner.hpp"
#include "tavoro/db/db.hpp"
#include "tavoro/db/idents.hpp"
#include "tavoro/query/plan/query_parser.hpp"
#include "tavoro/query/run_query.hpp"

namespace {

using tavoro::core::Datom;
using tavoro::core::DatomValue;
using tavoro::core::EdnValue;
using tavoro::core::EntityId;
using tavoro::core::ValueType;
namespace db = tavoro::db;
namespace query = tavoro::query;

// The 32-bit generator the data set is defined by; each draw is in [0, 1).
class Mulberry32 {
 public:
  explicit Mulberry32(std::uint32_t seed) : a_(seed) {}
  double next() {
    a_ += 0x6D2B79F5u;
    std::uint32_t t = (a_ ^ (a_ >> 15)) * (1u | a_);
    t = (t + (t ^ (t >> 7)) * (61u | t)) ^ t;
    return static_cast<double>(t ^ (t >> 14)) / 4294967296.0;
  }

 private:
  std::uint32_t a_;
};

constexpr std::array<const char*, 20> kNames = {
    "Ivan",  "Petr",  "Oleg",  "Anna", "Maria", "Olga", "Igor", "Sergey", "Nikita", "Darya",
    "Elena", "Pavel", "Boris", "Vera", "Yuri",  "Lena", "Gleb", "Roman",  "Irina",  "Fedor"};

constexpr EntityId kId{100}, kName{101}, kAge{102}, kCity{103}, kFriend{104}, kManager{105};

EntityId person(std::uint64_t i) {
  return EntityId{(EntityId::kUserPartition << EntityId::kPartitionShift) | i};
}

db::Db people_db(std::uint64_t n) {
  db::Schema schema;
  tavoro::core::Idents idents;
  const auto attr = [&](EntityId id, const char* ident, ValueType type) -> auto& {
    auto& a = schema.attrs[id];
    a.id = id;
    a.value_type = type;
    db::ident_insert(idents, tavoro::core::parse_keyword(ident), id);
    return a;
  };
  attr(kId, "person/id", ValueType::Long).unique = tavoro::core::Unique::Identity;
  attr(kName, "person/name", ValueType::Str).indexed = true;
  attr(kAge, "person/age", ValueType::Long);
  attr(kCity, "person/city", ValueType::Str);
  attr(kFriend, "person/friend", ValueType::Ref).cardinality = tavoro::core::Cardinality::Many;
  attr(kManager, "person/manager", ValueType::Ref);
  const EntityId tx = EntityId::tx_entity(1);
  std::vector<Datom> datoms;
  datoms.reserve(n * 8);
  const auto add = [&](std::uint64_t i, EntityId a, DatomValue v) {
    datoms.push_back(Datom{person(i), a, std::move(v), tx, true});
  };
  Mulberry32 rng(42);
  for (std::uint64_t i = 0; i < n; ++i) {
    add(i, kId, DatomValue::long_value(static_cast<std::int64_t>(i)));
    add(i, kName, DatomValue::str(kNames[static_cast<std::size_t>(rng.next() * 20)]));
    add(i, kAge, DatomValue::long_value(static_cast<std::int64_t>(rng.next() * 100)));
    char city[16];
    std::snprintf(city, sizeof city, "city-%02d", static_cast<int>(rng.next() * 50));
    add(i, kCity, DatomValue::str(city));
    std::vector<std::uint64_t> friends;
    while (friends.size() < 3) {
      const auto f = static_cast<std::uint64_t>(rng.next() * static_cast<double>(n));
      if (f == i || std::ranges::find(friends, f) != friends.end()) continue;
      friends.push_back(f);
      add(i, kFriend, DatomValue::ref(person(f)));
    }
    if (i > 0) add(i, kManager, DatomValue::ref(person((i - 1) / 8)));
  }
  return db::db_from_datoms(1, 0, std::move(schema), std::move(idents),
                            tavoro::core::KeywordInterner{}, std::move(datoms));
}

const db::Db& cached_db(std::uint64_t n) {
  static std::map<std::uint64_t, std::unique_ptr<db::Db>> dbs;
  auto& slot = dbs[n];
  if (!slot) slot = std::make_unique<db::Db>(people_db(n));
  return *slot;
}

constexpr const char* kReports =
    "[[(reports ?m ?e) [?e :person/manager ?m]]"
    " [(reports ?m ?e) [?x :person/manager ?m] (reports ?x ?e)]]";
constexpr const char* kReach =
    "[[(reach ?a ?b) [?a :person/friend ?b]]"
    " [(reach ?a ?b) [?a :person/friend ?x] (reach ?x ?b)]]";

// Runs `query_text` over the database of state.range(0) people with `extra` inputs after $.
void run(benchmark::State& state, const char* query_text, std::vector<EdnValue> extra = {}) {
  const db::Db& db = cached_db(static_cast<std::uint64_t>(state.range(0)));
  const auto parsed = query::parse_query(tavoro::testing::edn(query_text));
  if (!parsed) {
    state.SkipWithError(parsed.error().message().c_str());
    return;
  }
  std::vector<query::QueryInput> inputs{query::QueryInput::database(db)};
  for (EdnValue& value : extra)
    inputs.push_back(query::QueryInput::edn(std::move(value)));
  std::size_t size = 0;
  for (auto _ : state) {
    auto output = query::run_query(*parsed, inputs, {});
    if (!output) {
      state.SkipWithError(output.error().message().c_str());
      return;
    }
    const EdnValue& value = output->value;
    size = value.is(tavoro::core::EdnKind::Vector) ? value.items().size() : 1;
    benchmark::DoNotOptimize(output);
  }
  state.counters["rows"] = static_cast<double>(size);
}

EdnValue person_ref(std::uint64_t i) {
  return tavoro::testing::edn("#eid " + std::to_string(person(i).value));
}

void BM_NameAndAge(benchmark::State& state) {
  run(state, "[:find ?e ?a :where [?e :person/name \"Ivan\"] [?e :person/age ?a]]");
}

void BM_OlderFriendsCities(benchmark::State& state) {
  run(state,
      "[:find ?e ?f ?c :where [?e :person/name \"Ivan\"] [?e :person/friend ?f]"
      " [?f :person/age ?fa] [(> ?fa 50)] [?f :person/city ?c]]");
}

void BM_CityAggregates(benchmark::State& state) {
  run(state, "[:find ?c (count ?e) (max ?a) :where [?e :person/city ?c] [?e :person/age ?a]]");
}

void BM_ReportsToPersonOne(benchmark::State& state) {
  run(state, "[:find ?e :in $ % ?m :where (reports ?m ?e)]",
      {tavoro::testing::edn(kReports), person_ref(1)});
}

void BM_NestedPull(benchmark::State& state) {
  run(state,
      "[:find (pull ?e [:person/name {:person/friend [:person/name :person/age"
      " {:person/friend [:person/name]}]}]) :where [?e :person/name \"Ivan\"]]");
}

void BM_FriendsReachable(benchmark::State& state) {
  run(state, "[:find ?b :in $ % ?a :where (reach ?a ?b)]",
      {tavoro::testing::edn(kReach), person_ref(0)});
}

void people_sizes(benchmark::internal::Benchmark* b) {
  b->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Repetitions(5);
  b->ReportAggregatesOnly(true);
}

BENCHMARK(BM_NameAndAge)->Apply(people_sizes);
BENCHMARK(BM_OlderFriendsCities)->Apply(people_sizes);
BENCHMARK(BM_CityAggregates)->Apply(people_sizes);
BENCHMARK(BM_ReportsToPersonOne)->Apply(people_sizes);
BENCHMARK(BM_NestedPull)->Apply(people_sizes);
BENCHMARK(BM_FriendsReachable)
    ->Arg(2'000)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
