// Projection of rows shaped like the output of [?e :person/city ?c] [?e :person/age ?a] into
// [:find ?c (count ?e) (max ?a)]: 50 cities whose texts each datom shares, ages 0 to 89. The
// same rows are projected as rows known to be distinct (one pass with running aggregates per
// group) and as rows that may repeat (the tuple set), the second as the pace to compare with.
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "edn_reader.hpp"
#include "people_db.hpp"
#include "tavoro/query/plan/query_parser.hpp"
#include "tavoro/query/projection.hpp"

namespace {

using tavoro::core::DatomValue;
using tavoro::core::EntityId;
using tavoro::testing::edn;
using namespace tavoro::query;

const VariableTable& table() {
  static const VariableTable t({"?a", "?c", "?e"});
  return t;
}

std::vector<Row> city_rows(std::size_t count) {
  std::vector<DatomValue> cities;
  for (int i = 0; i < 50; ++i)
    cities.push_back(DatomValue::str("city-" + std::to_string(i)));
  std::mt19937_64 rng(42);
  std::vector<Row> rows;
  rows.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    Row row(table().size());
    row.set(*table().find("?e"), DatomValue::ref(EntityId{1000 + i}));
    row.set(*table().find("?c"), cities[rng() % cities.size()]);
    row.set(*table().find("?a"), DatomValue::long_value(static_cast<std::int64_t>(rng() % 90)));
    rows.push_back(std::move(row));
  }
  return rows;
}

void BM_ProjectGroups(benchmark::State& state, bool distinct) {
  static const auto database =
      tavoro::testing::build_people_db(tavoro::testing::generate_people(10));
  const auto query = parse_query(edn("[:find ?c (count ?e) (max ?a) :in $ [[?e ?c ?a]]]"));
  if (!query) throw std::runtime_error(query.error().message());
  const std::vector<Row> rows = city_rows(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto value = project_result(*query, rows, table(), &database, {}, distinct);
    if (!value) throw std::runtime_error(value.error().message());
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK_CAPTURE(BM_ProjectGroups, Streamed, true)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ProjectGroups, TupleSet, false)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
