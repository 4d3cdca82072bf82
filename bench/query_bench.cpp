// Whole queries through the driver on the synthetic people database (seed 42): a selective join,
// a join through refs with a predicate, grouping with aggregates, a recursive rule down the
// management tree, a nested pull, and a recursive rule over the friend graph (which reaches
// nearly everyone, so it runs on 2,000 people only). Each database is built once per size, its
// indexes and statistics before the first timed run. Counters: rows of the result and datoms
// the scans visited. Medians: --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
// (the 1,000,000 database takes about 3 GiB; --benchmark_filter picks sizes). The Ref
// benchmarks answer the same queries by hand over the index ranges, as the pace to compare with.
//
// With --storage-dir DIR (the directory the test transactor publishes to with --people N), the
// same queries also run as run_loaded_query/<query>/<N> on the people database loaded from the
// snapshot published there, through the peer's own load (the published root, the metadata and
// the EAVT segments read from the directory-tree store, the value built from them): the value a
// local connection with direct storage queries. N is the number of people the snapshot holds.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "edn_reader.hpp"
#include "people_db.hpp"
#include "people_queries.hpp"
#include "people_reference.hpp"
#include "tavoro/core/keyword.hpp"
#include "tavoro/db/db_indexes.hpp"
#include "tavoro/db/idents.hpp"
#include "tavoro/peer/snapshot_load.hpp"
#include "tavoro/peer/store_segment_source.hpp"
#include "tavoro/query/plan/query_parser.hpp"
#include "tavoro/query/run_query.hpp"
#include "tavoro/runtime/block_on.hpp"
#include "tavoro/store/filesystem_store.hpp"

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

void run_query_on(benchmark::State& state, const db::Db& database, const char* query_text,
                  const char* rules_text) {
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

void run_people_query(benchmark::State& state, const char* query_text, const char* rules_text) {
  run_query_on(state, people_db(state.range(0)), query_text, rules_text);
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
    ->Arg(kReachablePeople)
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
    ->Arg(kReachablePeople)
    ->Unit(benchmark::kMillisecond);

// The "people" database published under `storage_dir`, loaded as a local connection with direct
// storage loads it, with its indexes and statistics built (the first query through a connection
// builds them, outside any timing). Kept for the rest of the process.
const db::Db& loaded_people_db(const std::filesystem::path& storage_dir) {
  static std::optional<db::Db> loaded;
  if (loaded) return *loaded;
  // Opening a directory-tree store makes its directories: a mistyped path must not get them.
  if (!std::filesystem::is_directory(storage_dir / "store"))
    throw std::runtime_error("no store in " + storage_dir.string());
  auto store = tavoro::store::FilesystemStore::open(storage_dir / "store");
  if (!store) throw std::runtime_error(store.error().message());
  auto value = tavoro::runtime::block_on(tavoro::peer::load_published_snapshot(
      tavoro::peer::store_segment_source(*store), "people", nullptr));
  if (!value) throw std::runtime_error(value.error().message());
  if (!*value)
    throw std::runtime_error("no people database is published in " + storage_dir.string());
  loaded = std::move(**value);
  (void)db::planner_stats(*loaded);
  return *loaded;
}

// How many people the loaded value holds: its entities with a :person/id.
std::int64_t people_in(const db::Db& database) {
  const auto id = db::lookup_ident(*database.idents, tavoro::core::make_keyword("person", "id"));
  if (!id) throw std::runtime_error("the published database holds no :person/id");
  const auto& per_attr = db::planner_stats(database).per_attr;
  const auto found = per_attr.find(id->value);
  return found == per_attr.end() ? 0 : static_cast<std::int64_t>(found->second.count);
}

void register_loaded_queries(const std::filesystem::path& storage_dir) {
  const db::Db& database = loaded_people_db(storage_dir);
  const std::int64_t people = people_in(database);
  for (const PeopleQuery& q : kPeopleQueries) {
    if (q.reachability && people > kReachablePeople) continue;
    const std::string name = std::string("run_loaded_query/") + q.name;
    benchmark::RegisterBenchmark(
        name.c_str(),
        [&database, q](benchmark::State& state) { run_query_on(state, database, q.text, q.rules); })
        ->Arg(people)
        ->Unit(benchmark::kMillisecond);
  }
}

// Takes "--storage-dir DIR" or "--storage-dir=DIR" out of the arguments, for the benchmark
// library not to refuse it.
std::optional<std::filesystem::path> take_storage_dir(int& argc, char** argv) {
  std::optional<std::filesystem::path> dir;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--storage-dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (arg.starts_with("--storage-dir=")) {
      dir = arg.substr(std::string_view("--storage-dir=").size());
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  return dir;
}

}  // namespace

int main(int argc, char** argv) {
  const auto storage_dir = take_storage_dir(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (storage_dir) {
    try {
      register_loaded_queries(*storage_dir);
    } catch (const std::exception& failure) {
      std::fprintf(stderr, "cannot load the published people database: %s\n", failure.what());
      return 1;
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
