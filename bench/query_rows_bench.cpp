// Query rows: the sort and de-duplication that follows every clause, and row copies with one
// more binding, the step a scan takes per matching datom.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "tavoro/query/exec/row.hpp"

namespace {

using tavoro::core::DatomValue;
using tavoro::core::EntityId;
using tavoro::query::Row;
using tavoro::query::VariableTable;
using tavoro::query::VarId;

const VariableTable& table() {
  static const VariableTable t({"?e", "?name", "?age", "?friend", "?city", "?x"});
  return t;
}

// Rows shaped like a join's output: an entity, a name, an age and a friend; about one in four
// a duplicate of another.
std::vector<Row> make_rows(std::size_t count) {
  std::mt19937_64 rng(42);
  std::vector<Row> rows;
  rows.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t n = rng() % (count * 3 / 4 + 1);
    Row row(table().size());
    row.set(*table().find("?e"), DatomValue::ref(EntityId{(std::uint64_t{2} << 42) | n}));
    row.set(*table().find("?name"), DatomValue::str("person-" + std::to_string(n % 1000)));
    row.set(*table().find("?age"), DatomValue::long_value(static_cast<std::int64_t>(n % 90)));
    row.set(*table().find("?friend"),
            DatomValue::ref(EntityId{(std::uint64_t{2} << 42) | (n / 2)}));
    rows.push_back(std::move(row));
  }
  return rows;
}

void BM_SortRows(benchmark::State& state) {
  const std::vector<Row> input = make_rows(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<Row> rows = input;
    state.ResumeTiming();
    tavoro::query::sort_rows(rows);
    benchmark::DoNotOptimize(rows.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SortRows)->Arg(1000)->Arg(100000);

void BM_BindIntoCopy(benchmark::State& state) {
  const std::vector<Row> input = make_rows(1000);
  const VarId city = *table().find("?city");
  const DatomValue value = DatomValue::str("Lisbon");
  for (auto _ : state) {
    for (const Row& row : input) {
      auto extended = tavoro::query::bind_variable(row, city, value);
      benchmark::DoNotOptimize(extended);
    }
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_BindIntoCopy);

}  // namespace

BENCHMARK_MAIN();
