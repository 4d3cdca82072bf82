// Whole queries through the driver on the synthetic people database (seed 42): a selective join,
// a join through refs with a predicate, grouping with aggregates, a recursive rule down the
// management tree, a nested pull, and a recursive rule over the friend graph (which reaches
// nearly everyone, so it runs on 2,000 people only). Each database is built once per size, its
// indexes and statistics before the first timed run. Counters: rows of the result and datoms
// the scans visited. Medians: --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
// (the 1,000,000 database takes about 3 GiB; --benchmark_filter picks sizes). The Ref
// benchmarks answer the same queries by hand over the index ranges, as the pace to compare with.
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "edn_reader.hpp"
#include "people_db.hpp"
#include "people_queries.hpp"
#include "people_reference.hpp"
#include "tavoro/db/db_indexes.hpp"
#include "tavoro/query/plan/query_parser.hpp"
#include "tavoro/query/run_query.hpp"

namespace {

using tavoro::core::EdnKind;
using tavoro::core::EdnValue;
using tavoro::testing::edn;
using namespace tavoro::query;
namespace db = tavoro::db;

using namespace tavoro::testing::people_queries;

const db::Db& people_db(std::int64_t n) {
  return tavoro::testing::shared_people_db(static_cast<std::uint64_t>(n));
}

std::int64_t result_size(const EdnValue& value) {
  if (value.is(EdnKind::Vector) || value.is(EdnKind::List) || value.is(EdnKind::Set))
    return static_cast<std::int64_t>(value.items().size());
  return value.is_nil() ? 0 : 1;
}

void run_people_query(benchmark::State& state, const char* query_text, const char* rules_text) {
  const db::Db& database = people_db(state.range(0));
  const auto query = parse_query(edn(query_text));
  if (!query) throw std::runtime_error(query.error().message());
  const QueryInput given[] = {QueryInput::database(database),
                              QueryInput::edn(edn(rules_text != nullptr ? rules_text : "[]"))};
  const std::span<const QueryInput> inputs(given, rules_text != nullptr ? 2 : 1);
  QueryOutput last;
  for (auto _ : state) {
    auto output = run_query(*query, inputs, {});
    if (!output) {
      state.SkipWithError(output.error().message().c_str());
      return;
    }
    last = *std::move(output);
    benchmark::DoNotOptimize(last.value);
  }
  state.counters["rows"] = static_cast<double>(result_size(last.value));
  state.counters["visited"] = static_cast<double>(last.datoms_visited);
}

// The database sizes every query but the friend reachability runs on.
void people_sizes(benchmark::internal::Benchmark* b) {
  for (std::int64_t n : {10000, 100000, 1000000})
    b->Arg(n);
  b->Unit(benchmark::kMillisecond);
}

BENCHMARK_CAPTURE(run_people_query, IvanAges, kIvanAges, nullptr)->Apply(people_sizes);
BENCHMARK_CAPTURE(run_people_query, OlderFriendsCities, kOlderFriendsCities, nullptr)
    ->Apply(people_sizes);
BENCHMARK_CAPTURE(run_people_query, CityAggregates, kCityAggregates, nullptr)->Apply(people_sizes);
BENCHMARK_CAPTURE(run_people_query, ReportsToOne, kReportsToOne, kReportsRules)
    ->Apply(people_sizes);
BENCHMARK_CAPTURE(run_people_query, IvanPull, kIvanPull, nullptr)->Apply(people_sizes);
BENCHMARK_CAPTURE(run_people_query, ReachableFromZero, kReachableFromZero, kReachableRules)
    ->Arg(2000)
    ->Unit(benchmark::kMillisecond);

// The hand-written reference for one query: the same answer from plain loops over the index
// ranges, no engine.
template <typename Answer>
void run_reference(benchmark::State& state, Answer answer) {
  const db::Db& database = people_db(state.range(0));
  std::size_t rows = 0;
  for (auto _ : state) {
    rows = answer(database);
    benchmark::DoNotOptimize(rows);
  }
  state.counters["rows"] = static_cast<double>(rows);
}

namespace reference = tavoro::testing::reference;

BENCHMARK_CAPTURE(run_reference, RefIvanAges, reference::ivan_ages)->Apply(people_sizes);
BENCHMARK_CAPTURE(run_reference, RefOlderFriendsCities, reference::older_friends_cities)
    ->Apply(people_sizes);
BENCHMARK_CAPTURE(run_reference, RefCityAggregates, reference::city_aggregates)
    ->Apply(people_sizes);
BENCHMARK_CAPTURE(run_reference, RefReportsToOne, reference::reports_to_one)->Apply(people_sizes);
BENCHMARK_CAPTURE(run_reference, RefReachableFromZero,
                  [](const db::Db& database) { return reference::Reachability(database).run(); })
    ->Arg(2000)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
