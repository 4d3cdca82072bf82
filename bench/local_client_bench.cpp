// The local backend against what it is built on, in one run: (a) a one-datom transact through a
// local connection (the reply, then its report through the subscription) against the bare
// Transact call to the same test transactor on loopback; (b) the people queries through
// LocalDb::query against run_query on the same database value (10,000 people); (c) a datoms scan
// of 100,000 rows through LocalDb against scan_index_prefix plus value_to_edn by hand. Wall time
// counts: the local backend's work runs on the blocking pool.
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "edn_reader.hpp"
#include "live_transactor.hpp"
#include "people_db.hpp"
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
  static std::map<std::uint64_t, std::unique_ptr<const db::Db>> built;
  auto& slot = built[n];
  if (!slot) {
    slot = std::make_unique<const db::Db>(
        tavoro::testing::build_people_db(tavoro::testing::generate_people(n)));
    (void)db::planner_stats(*slot);
  }
  return *slot;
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

constexpr const char* kQueries[] = {
    "[:find ?e ?a :where [?e :person/name \"Ivan\"] [?e :person/age ?a]]",
    "[:find ?e ?f ?c :where [?e :person/name \"Ivan\"] [?e :person/friend ?f]"
    " [?f :person/age ?fa] [(> ?fa 50)] [?f :person/city ?c]]",
    "[:find ?c (count ?e) (max ?a) :where [?e :person/city ?c] [?e :person/age ?a]]",
    "[:find ?e :in $ % :where [?m :person/id 1] (reports ?m ?e)]",
    "[:find (pull ?e [:person/name {:person/friend [:person/name :person/age"
    " {:person/friend [:person/name]}]}]) :where [?e :person/name \"Ivan\"]]",
};
constexpr const char* kReportsRules =
    "[[(reports ?m ?e) [?e :person/manager ?m]]"
    " [(reports ?m ?e) [?x :person/manager ?m] (reports ?x ?e)]]";

std::vector<core::EdnValue> query_args(std::int64_t q) {
  if (q == 3) return {edn(kReportsRules)};
  return {};
}

void LocalQuery(benchmark::State& state) {
  const auto q = state.range(0);
  auto local = client::new_local_db(people(10000), connection().running);
  const auto text = edn(kQueries[q]);
  for (auto _ : state) {
    auto result =
        run(local->query(client::ViewSelector::current(), text, query_args(q), std::nullopt));
    if (!result) state.SkipWithError(client::display_client_error(result.error()).c_str());
  }
}
BENCHMARK(LocalQuery)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond)->UseRealTime();

void EngineQuery(benchmark::State& state) {
  const auto q = state.range(0);
  const db::Db& database = people(10000);
  const auto text = edn(kQueries[q]);
  for (auto _ : state) {
    // Parsing and binding are part of what the local call does each time.
    auto parsed = query::parse_query(text);
    std::vector<query::QueryInput> inputs{query::QueryInput::database(database)};
    for (auto& arg : query_args(q))
      inputs.push_back(query::QueryInput::edn(arg));
    auto output = query::run_query(*parsed, inputs, {});
    if (!output) state.SkipWithError(output.error().message().c_str());
    benchmark::DoNotOptimize(output);
  }
}
BENCHMARK(EngineQuery)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same on the blocking pool, where the local backend runs the engine: on a loaded machine
// the hand-off and the pool thread's scheduling cost more than the backend's own steps.
void EngineQueryOnPool(benchmark::State& state) {
  const auto q = state.range(0);
  const db::Db& database = people(10000);
  const auto text = edn(kQueries[q]);
  for (auto _ : state) {
    auto r = run(tavoro::runtime::spawn_blocking([&] {
      auto parsed = query::parse_query(text);
      std::vector<query::QueryInput> inputs{query::QueryInput::database(database)};
      for (auto& arg : query_args(q))
        inputs.push_back(query::QueryInput::edn(arg));
      auto output = query::run_query(*parsed, inputs, {});
      return output.has_value();
    }));
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(EngineQueryOnPool)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Every :person/name datom of 100,000 people, in AEVT order.
void LocalDatoms(benchmark::State& state) {
  auto local = client::new_local_db(people(100000), connection().running);
  std::size_t rows = 0;
  for (auto _ : state) {
    auto result = run(local->datoms(client::ViewSelector::current(), core::IndexKind::Aevt,
                                    {edn(":person/name")}, 0));
    if (!result) state.SkipWithError(client::display_client_error(result.error()).c_str());
    rows = result ? result->size() : 0;
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(LocalDatoms)->Unit(benchmark::kMillisecond)->UseRealTime();

void ScanDatoms(benchmark::State& state) {
  const db::Db& database = people(100000);
  const auto name = db::lookup_ident(*database.idents, core::parse_keyword("person/name"));
  const auto prefix = core::index_key_prefix(core::IndexKind::Aevt, std::nullopt, name, {});
  std::size_t rows = 0;
  for (auto _ : state) {
    std::vector<client::DatomRow> out;
    for (auto cursor = db::scan_index_prefix(database, core::IndexKind::Aevt, prefix);
         cursor.valid() && cursor.key().starts_with(prefix); cursor.next()) {
      const core::Datom& d = *cursor.value();
      out.push_back(
          {d.e.value, d.a.value, query::value_to_edn(database, d.v), d.tx.value, d.added});
    }
    rows = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(ScanDatoms)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
