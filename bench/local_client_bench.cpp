// The local backend against what it is built on, in one run: (a) a one-datom transact through a
// local connection (the reply, then its report through the subscription) against the bare
// Transact call to the same test transactor on loopback; (b) the people queries through
// LocalDb::query against run_query on the same database value (10,000 people); (c) a datoms scan
// of 100,000 rows through LocalDb against scan_index_prefix plus value_to_edn by hand; (d) a scan
// of about a million datoms whole, and how soon its pool thread comes back when it is cancelled.
// Wall time counts: the local backend's work runs on the blocking pool. Transacts are timed from
// this thread; queries and scans from the call to the end of their result (see time_on_runtime).
// The engine also runs on a pool thread, whole or per query, after a sleep on this thread, and
// empty or busy jobs make the round trip alone, to tell the hand-offs' share of the difference
// from the share lost to a thread that slept between queries. After the table, each query's
// LocalQuery is set against EngineQueryOnPool, the engine through the same pool: the hand-off to
// the pool and back is a fixed cost of every local call, so the backend is held to within 1.05x
// of that; LocalQueryPaired makes the same comparison with both sides in one loop.
#include <sched.h>
#include <unistd.h>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "edn_reader.hpp"
#include "live_transactor.hpp"
#include "people_db.hpp"
#include "people_queries.hpp"
#include "tavoro/client/local_client.hpp"
#include "tavoro/client/local_db.hpp"
#include "tavoro/core/index_key.hpp"
#include "tavoro/core/wire_codec.hpp"
#include "tavoro/db/db_indexes.hpp"
#include "tavoro/db/idents.hpp"
#include "tavoro/peer/peer_start.hpp"
#include "tavoro/query/plan/query_parser.hpp"
#include "tavoro/query/query_values.hpp"
#include "tavoro/query/run_query.hpp"
#include "tavoro/runtime/block_on.hpp"
#include "tavoro/runtime/blocking.hpp"
#include "tavoro/runtime/task.hpp"

namespace {

namespace client = tavoro::client;
namespace core = tavoro::core;
namespace db = tavoro::db;
namespace peer = tavoro::peer;
namespace query = tavoro::query;
using tavoro::testing::edn;

template <class T>
T run(asio::awaitable<T> operation) {
  return tavoro::runtime::block_on(std::move(operation), std::chrono::seconds(60));
}

// One transactor and a local connection following it, shared by every benchmark.
struct Connection {
  Connection() {
    if (!transactor.transact(edn("[{:db/ident :item/n :db/valueType :db.type/long"
                                 " :db/cardinality :db.cardinality/one}]")))
      throw std::runtime_error("schema refused");
    auto started =
        run(peer::start_peer(peer::single_endpoint_config("http://" + transactor.target(), "b")));
    if (!started) throw std::runtime_error(started.error().message());
    running = *started;
    local = std::make_shared<client::LocalClient>(running);
  }

  tavoro::testing::LiveTransactor transactor;
  peer::SharedRunningPeer running;
  std::shared_ptr<client::LocalClient> local;
};

Connection& connection() {
  static Connection shared;
  return shared;
}

const db::Db& people(std::uint64_t n) {
  return tavoro::testing::shared_people_db(n);
}

const char* kOneDatom = R"([[:db/add "x" :item/n 1]])";

void LocalTransact(benchmark::State& state) {
  auto& c = connection();
  for (auto _ : state) {
    // The same one form the bare call sends.
    auto result = run(c.local->transact({edn(kOneDatom).items()[0]}));
    if (!result) state.SkipWithError(client::display_client_error(result.error()).c_str());
  }
}
BENCHMARK(LocalTransact)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BareTransactCall(benchmark::State& state) {
  auto& c = connection();
  const auto bytes = core::encode_wire(edn(kOneDatom));
  tavoro::v1::TransactRequest request;
  request.set_database("b");
  request.set_format(3);
  request.set_tx_data(std::string(bytes.begin(), bytes.end()));
  const auto transactor_client = c.running->shared()->client();
  for (auto _ : state) {
    auto reply = run(transactor_client.transact(request));
    if (!reply) state.SkipWithError("transact failed");
  }
}
BENCHMARK(BareTransactCall)->Unit(benchmark::kMicrosecond)->UseRealTime();

using namespace tavoro::testing::people_queries;
constexpr const char* kQueries[] = {kIvanAges, kOlderFriendsCities, kCityAggregates, kReportsToOne,
                                    kIvanPull};

std::vector<core::EdnValue> query_args(std::int64_t q) {
  if (q == 3) return {edn(kReportsRules)};
  return {};
}

// Parsing and binding are part of what the local call does each time.
auto engine_query(const db::Db& database, const core::EdnValue& text, std::int64_t q) {
  auto parsed = query::parse_query(text);
  std::vector<query::QueryInput> inputs{query::QueryInput::database(database)};
  for (auto& arg : query_args(q))
    inputs.push_back(query::QueryInput::edn(arg));
  return query::run_query(*parsed, inputs, {});
}

// Both sides time the same span: from the call to the end of the result. The local side times
// it inside the task that awaits the operation, as a caller on the runtime sees it; the hops
// between this synchronous benchmark thread and the runtime are left out, since they are the
// harness's and not the backend's.
using Clock = std::chrono::steady_clock;

std::string failure_text(const client::ClientError& error) {
  return client::display_client_error(error);
}
std::string failure_text(const tavoro::runtime::BlockingTaskError& error) {
  return error.message;
}

// One call of `operation`, timed inside the task that awaits it.
template <class Operation>
Clock::duration time_once(benchmark::State& state, Operation& operation) {
  auto timed = [&]() -> asio::awaitable<Clock::duration> {
    const auto start = Clock::now();
    {
      auto pending = operation();
      auto result = co_await std::move(pending);
      if (!result) state.SkipWithError(failure_text(result.error()).c_str());
    }
    co_return Clock::now() - start;
  };
  return run(timed());
}

template <class Operation>
void time_on_runtime(benchmark::State& state, Operation operation) {
  for (auto _ : state) {
    const auto elapsed = time_once(state, operation);
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
  }
}

template <class Output>
void check_engine(benchmark::State& state, Output output) {
  if (!output) state.SkipWithError(output.error().message().c_str());
  benchmark::DoNotOptimize(output);
}

template <class Operation>
void time_here(benchmark::State& state, Operation operation) {
  for (auto _ : state) {
    const auto start = Clock::now();
    operation();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
}

void LocalQuery(benchmark::State& state) {
  const auto q = state.range(0);
  auto local = client::new_local_db(people(10000), connection().running);
  const auto text = edn(kQueries[q]);
  time_on_runtime(state, [&] {
    return local->query(client::ViewSelector::current(), text, query_args(q), std::nullopt);
  });
}
BENCHMARK(LocalQuery)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond)->UseManualTime();

void EngineQuery(benchmark::State& state) {
  const auto q = state.range(0);
  const db::Db& database = people(10000);
  const auto text = edn(kQueries[q]);
  time_here(state, [&] { check_engine(state, engine_query(database, text, q)); });
}
BENCHMARK(EngineQuery)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond)->UseManualTime();

// Where a pooled job's time goes: from the call until a pool thread starts it (submitting and
// waking that thread), the job itself, and from its end until the awaiting task resumes (posting
// the result and waking a worker for it). Also how often a job runs on another pool thread, or on
// another processor, than the job before it.
struct PoolTrace {
  Clock::duration to_job{};
  Clock::duration in_job{};
  Clock::duration back{};
  Clock::time_point job_end{};
  std::thread::id last_thread{};
  int last_cpu = -1;
  double other_thread = 0;
  double other_cpu = 0;

  void report(benchmark::State& state) const {
    const auto per_job = [](double total) {
      return benchmark::Counter(total, benchmark::Counter::kAvgIterations);
    };
    const auto micros = [](Clock::duration d) {
      return std::chrono::duration<double, std::micro>(d).count();
    };
    state.counters["to_job_us"] = per_job(micros(to_job));
    state.counters["job_us"] = per_job(micros(in_job));
    state.counters["back_us"] = per_job(micros(back));
    state.counters["other_thread"] = per_job(other_thread);
    state.counters["other_cpu"] = per_job(other_cpu);
  }
};

template <class F>
asio::awaitable<tavoro::runtime::BlockingResult<bool>> traced_job(PoolTrace& trace, F fn) {
  const auto called = Clock::now();
  auto result = co_await tavoro::runtime::spawn_blocking([&trace, called, fn = std::move(fn)] {
    const auto start = Clock::now();
    trace.to_job += start - called;
    const int cpu = sched_getcpu();
    trace.other_thread += std::this_thread::get_id() != trace.last_thread ? 1 : 0;
    trace.other_cpu += cpu != trace.last_cpu ? 1 : 0;
    trace.last_thread = std::this_thread::get_id();
    trace.last_cpu = cpu;
    const bool ok = fn();
    trace.job_end = Clock::now();
    trace.in_job += trace.job_end - start;
    return ok;
  });
  trace.back += Clock::now() - trace.job_end;
  co_return result;
}

// The engine alone on the blocking pool, timed as the local call is: what the hand-off to a pool
// thread and back costs without the backend's own steps.
void EngineQueryOnPool(benchmark::State& state) {
  const auto q = state.range(0);
  const db::Db& database = people(10000);
  const auto text = edn(kQueries[q]);
  PoolTrace trace;
  time_on_runtime(state, [&] {
    return traced_job(trace, [&] { return engine_query(database, text, q).has_value(); });
  });
  trace.report(state);
}
BENCHMARK(EngineQueryOnPool)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond)->UseManualTime();

// LocalQuery and EngineQueryOnPool in one loop: each iteration makes one call of each, in turns
// first, and is timed as the local call. A host whose speed drifts (its cores shared with other
// guests) then moves both sides alike, where two runs one after the other can each meet another
// speed. `ratio` is the local calls' total time over the pooled engine's.
void LocalQueryPaired(benchmark::State& state) {
  const auto q = state.range(0);
  auto local = client::new_local_db(people(10000), connection().running);
  const db::Db& database = people(10000);
  const auto text = edn(kQueries[q]);
  auto local_call = [&] {
    return local->query(client::ViewSelector::current(), text, query_args(q), std::nullopt);
  };
  PoolTrace trace;
  auto pooled_call = [&] {
    return traced_job(trace, [&] { return engine_query(database, text, q).has_value(); });
  };
  Clock::duration local_total{};
  Clock::duration pooled_total{};
  bool local_first = true;
  for (auto _ : state) {
    Clock::duration local_time{};
    if (local_first) {
      local_time = time_once(state, local_call);
      pooled_total += time_once(state, pooled_call);
    } else {
      pooled_total += time_once(state, pooled_call);
      local_time = time_once(state, local_call);
    }
    local_first = !local_first;
    local_total += local_time;
    state.SetIterationTime(std::chrono::duration<double>(local_time).count());
  }
  const auto micros = [](Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
  };
  state.counters["pooled_us"] =
      benchmark::Counter(micros(pooled_total), benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = micros(local_total) / micros(pooled_total);
}
BENCHMARK(LocalQueryPaired)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond)->UseManualTime();

// A job that keeps its processor busy for a fixed time (about q0's and q4's), through the pool as
// a query goes: the hand-off with threads that have gone to sleep, which an empty job (its result
// caught while the worker still watches, the pool thread still watching for the next) never
// meets. Its time less the argument is the hand-off's.
void BusyJobOnPool(benchmark::State& state) {
  const auto length = std::chrono::microseconds(state.range(0));
  PoolTrace trace;
  time_on_runtime(state, [&] {
    return traced_job(trace, [length] {
      const auto end = Clock::now() + length;
      while (Clock::now() < end) {
      }
      return true;
    });
  });
  trace.report(state);
}
BENCHMARK(BusyJobOnPool)->Arg(150)->Arg(2000)->Unit(benchmark::kMicrosecond)->UseManualTime();

// The engine loop of EngineQuery run whole inside one blocking job: a pool thread with its own
// allocator arena but no hand-off per query. Against EngineQuery it shows what the thread itself
// costs; against EngineQueryOnPool, what the hand-offs cost.
void EngineQueryInOneJob(benchmark::State& state) {
  const auto q = state.range(0);
  const db::Db& database = people(10000);
  const auto text = edn(kQueries[q]);
  auto done = run(tavoro::runtime::spawn_blocking(
      [&] { time_here(state, [&] { check_engine(state, engine_query(database, text, q)); }); }));
  if (!done) state.SkipWithError(done.error().message.c_str());
}
BENCHMARK(EngineQueryInOneJob)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond)->UseManualTime();

// EngineQuery with a round trip through the runtime before each query, untimed, as the local
// call's harness makes between its queries: the same engine work on this thread, but after the
// other threads have run, so it shows what the pause alone costs a query's caches.
void EngineQueryAfterPause(benchmark::State& state) {
  const auto q = state.range(0);
  const db::Db& database = people(10000);
  const auto text = edn(kQueries[q]);
  for (auto _ : state) {
    run([]() -> asio::awaitable<int> { co_return 0; }());
    const auto start = Clock::now();
    check_engine(state, engine_query(database, text, q));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
}
BENCHMARK(EngineQueryAfterPause)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond)->UseManualTime();

// EngineQuery with this thread asleep for a while before each query, untimed, about as long as
// a pool thread sleeps between two pooled queries: what a query loses to a thread (and its
// processor) having been idle, whichever thread runs it.
void EngineQueryAfterSleep(benchmark::State& state) {
  const auto q = state.range(0);
  const db::Db& database = people(10000);
  const auto text = edn(kQueries[q]);
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    const auto start = Clock::now();
    check_engine(state, engine_query(database, text, q));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
}
BENCHMARK(EngineQueryAfterSleep)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond)->UseManualTime();

// An empty job through the blocking pool and back, timed as the local call is: the hand-off alone
// while no thread sleeps, since the worker still watches when the job ends and the pool thread
// still watches when the next job comes. BusyJobOnPool shows the hand-off that a query meets.
void EmptyJobOnPool(benchmark::State& state) {
  time_on_runtime(state, [] { return tavoro::runtime::spawn_blocking([] { return true; }); });
}
BENCHMARK(EmptyJobOnPool)->Unit(benchmark::kMicrosecond)->UseManualTime();

// Every :person/name datom of 100,000 people, in AEVT order.
void LocalDatoms(benchmark::State& state) {
  auto local = client::new_local_db(people(100000), connection().running);
  time_on_runtime(state, [&] {
    return local->datoms(client::ViewSelector::current(), core::IndexKind::Aevt,
                         {edn(":person/name")}, 0);
  });
}
BENCHMARK(LocalDatoms)->Unit(benchmark::kMillisecond)->UseManualTime();

// Every datom of 125,000 people (about a million), in EAVT order: the whole scan that a call
// with no limit makes, and that CancelledLocalDatoms gives up.
void LocalDatomsMillion(benchmark::State& state) {
  auto local = client::new_local_db(people(125000), connection().running);
  time_on_runtime(state, [&] {
    return local->datoms(client::ViewSelector::current(), core::IndexKind::Eavt, {}, 0);
  });
}
BENCHMARK(LocalDatomsMillion)->Unit(benchmark::kMillisecond)->UseManualTime();

// LocalDatomsMillion with its task aborted while the scan runs: from the abort until the task has
// ended, which it does only once the scan's job has given its pool thread back. A try whose abort
// came before the job started, or after the scan ended, shows no cancellation and is made again.
void CancelledLocalDatoms(benchmark::State& state) {
  auto local = client::new_local_db(people(125000), connection().running);
  using Outcome = std::optional<std::expected<std::vector<client::DatomRow>, client::ClientError>>;
  for (auto _ : state) {
    for (;;) {
      auto outcome = std::make_shared<Outcome>();
      auto task = tavoro::runtime::spawn([](auto db,
                                            std::shared_ptr<Outcome> out) -> asio::awaitable<void> {
        auto pending = db->datoms(client::ViewSelector::current(), core::IndexKind::Eavt, {}, 0);
        out->emplace(co_await std::move(pending));
      }(local, outcome));
      // The job starts within microseconds; the scan lasts far longer.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      const auto start = Clock::now();
      task.abort();
      run(task.join());
      const auto elapsed = Clock::now() - start;
      if (*outcome && !**outcome) {
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
        break;
      }
    }
  }
}
BENCHMARK(CancelledLocalDatoms)->Unit(benchmark::kMicrosecond)->UseManualTime();

void ScanDatoms(benchmark::State& state) {
  const db::Db& database = people(100000);
  const auto name = db::lookup_ident(*database.idents, core::parse_keyword("person/name"));
  const auto prefix = core::index_key_prefix(core::IndexKind::Aevt, std::nullopt, name, {});
  time_here(state, [&] {
    std::vector<client::DatomRow> out;
    for (auto cursor = db::scan_index_prefix(database, core::IndexKind::Aevt, prefix);
         cursor.valid() && cursor.key().starts_with(prefix); cursor.next()) {
      const core::Datom& d = *cursor.value();
      out.push_back(
          {d.e.value, d.a.value, query::value_to_edn(database, d.v), d.tx.value, d.added});
    }
    if (out.size() != 100000) state.SkipWithError("expected 100,000 rows");
    benchmark::DoNotOptimize(out);
  });
}
BENCHMARK(ScanDatoms)->Unit(benchmark::kMillisecond)->UseManualTime();

// The console table, then LocalQuery against EngineQueryOnPool per query, from the medians when
// repetitions are asked for and from the single runs otherwise.
class PoolComparisonReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal, as the library's own console table does by default.
  PoolComparisonReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const auto& name = run.run_name.function_name;
      if (run.error_occurred) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (name == "LocalQueryPaired" && (median || run.run_type == Run::RT_Iteration)) {
        const auto ratio = run.counters.find("ratio");
        if (ratio != run.counters.end())
          paired_[run.run_name.args][median ? 0 : 1] = ratio->second.value;
        continue;
      }
      if (name != "LocalQuery" && name != "EngineQueryOnPool") continue;
      if (median || run.run_type == Run::RT_Iteration)
        times_[{name, run.run_name.args}][median ? 0 : 1] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf(
        "\nLocalQuery against the engine through the same pool (target <= 1.05x;"
        " paired: both in one loop, LocalQueryPaired):\n");
    for (int q = 0; q < static_cast<int>(std::size(kQueries)); ++q) {
      const double local = time_of("LocalQuery", q);
      const double pooled = time_of("EngineQueryOnPool", q);
      const double paired = paired_of(q);
      if (local <= 0 || pooled <= 0) {
        if (paired > 0) std::printf("  q%d  paired %.3fx\n", q + 1, paired);
        continue;
      }
      std::printf("  q%d  %10.1f us  %10.1f us  %.3fx", q + 1, local, pooled, local / pooled);
      if (paired > 0) std::printf("  paired %.3fx", paired);
      std::printf("\n");
    }
  }

 private:
  // The median when there is one, else the last single run; 0 when the query did not run.
  double time_of(const std::string& name, int q) const {
    const auto found = times_.find({name, std::to_string(q)});
    if (found == times_.end()) return 0;
    return found->second[0] > 0 ? found->second[0] : found->second[1];
  }

  double paired_of(int q) const {
    const auto found = paired_.find(std::to_string(q));
    if (found == paired_.end()) return 0;
    return found->second[0] > 0 ? found->second[0] : found->second[1];
  }

  std::map<std::pair<std::string, std::string>, std::array<double, 2>> times_;
  // LocalQueryPaired's ratio per query: the median, else the single run's.
  std::map<std::string, std::array<double, 2>> paired_;
};

}  // namespace

int main(int argc, char** argv) {
  // Another output format asked for (JSON, CSV) gets the library's own reporter, without the
  // comparison.
  bool console = true;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--benchmark_format=") && arg != "--benchmark_format=console")
      console = false;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  PoolComparisonReporter reporter;
  if (console)
    benchmark::RunSpecifiedBenchmarks(&reporter);
  else
    benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
