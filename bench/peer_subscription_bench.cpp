// The peer's subscription path. 10,000 transaction reports of 100 datoms each: streamed from the
// test transactor on loopback into a starting peer (its backfill), against decoding and applying
// the same bytes in-process; apply_subscribe_item on the same items against decode + apply
// alone; and the refresh a report with a new keyword costs when the interner holds 100,000
// keywords.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "payload_writers.hpp"
#include "tavoro/core/datom_list.hpp"
#include "tavoro/core/keyword.hpp"
#include "tavoro/db/db.hpp"
#include "tavoro/peer/peer_start.hpp"
#include "tavoro/peer/subscribe_item.hpp"
#include "tavoro/peer/subscription_handshake.hpp"
#include "tavoro/runtime/block_on.hpp"
#include "tavoro/runtime/task.hpp"
#include "test_transactor.hpp"

namespace {

using namespace tavoro;

constexpr std::uint64_t kReports = 10'000;
constexpr std::uint64_t kDatomsPerReport = 100;
constexpr std::uint64_t kAttribute = 100;

core::DecodedAttributes bench_schema() {
  core::DecodedAttributes schema;
  core::Attribute attribute;
  attribute.id = core::EntityId{kAttribute};
  attribute.value_type = core::ValueType::Long;
  schema.attrs[attribute.id] = attribute;
  return schema;
}

std::vector<core::Datom> report_datoms(std::uint64_t t) {
  std::vector<core::Datom> datoms;
  for (std::uint64_t i = 0; i < kDatomsPerReport; ++i)
    datoms.push_back(core::Datom{
        core::EntityId{(std::uint64_t{2} << 42) | (t * kDatomsPerReport + i)},
        core::EntityId{kAttribute}, core::DatomValue::long_value(static_cast<std::int64_t>(i)),
        core::EntityId::tx_entity(t), true});
  return datoms;
}

// The report items of t = 1 .. kReports, built once.
const std::vector<v1::SubscribeItem>& report_items() {
  static const auto* items = [] {
    auto* made = new std::vector<v1::SubscribeItem>;
    for (std::uint64_t t = 1; t <= kReports; ++t) {
      v1::SubscribeItem item;
      item.mutable_tx_report()->set_t(t);
      item.mutable_tx_report()->set_tx_instant(t);
      const auto bytes = testing::write_wire_datoms(report_datoms(t), {});
      item.mutable_tx_report()->set_datoms(std::string(bytes.begin(), bytes.end()));
      made->push_back(std::move(item));
    }
    return made;
  }();
  return *items;
}

v1::SubscribeItem handshake_item() {
  v1::SubscribeItem item;
  const auto schema = testing::write_attributes_section(bench_schema(), std::nullopt);
  item.mutable_handshake()->set_schema(std::string(schema.begin(), schema.end()));
  return item;
}

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::shared_ptr<peer::PeerShared> offline_peer() {
  peer::PeerConfig config;
  config.endpoints.push_back("http://127.0.0.1:1");
  // One channel for every peer made here: gRPC starts up with the first channel and shuts down
  // with the last, and neither belongs in a measurement.
  static const auto channel =
      grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials());
  auto shared = std::make_shared<peer::PeerShared>(
      std::move(config), 0, peer::PeerState{}, peer::TransactorClient(channel, std::nullopt), 0);
  if (!peer::install_handshake(*shared, handshake_item())) std::abort();
  return shared;
}

// Reference: decode and apply every report in-process.
void BM_DecodeApply(benchmark::State& state) {
  const auto& items = report_items();
  const db::Db start = current_db(*offline_peer());
  for (auto _ : state) {
    db::Db db = start;
    core::KeywordInterner interner = *db.interner;
    for (const auto& item : items) {
      auto datoms = core::decode_wire_datoms(bytes_of(item.tx_report().datoms()), interner);
      db = db::apply_tx_report(db, item.tx_report().t(),
                               static_cast<std::int64_t>(item.tx_report().tx_instant()), *datoms);
    }
    benchmark::DoNotOptimize(db.basis_t);
    // Dropping the value is not part of the work measured, here or in the rows below.
    state.PauseTiming();
    db = start;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kReports));
}
BENCHMARK(BM_DecodeApply)->Unit(benchmark::kMillisecond);

void BM_ApplySubscribeItem(benchmark::State& state) {
  const auto& items = report_items();
  for (auto _ : state) {
    state.PauseTiming();
    auto shared = offline_peer();
    state.ResumeTiming();
    for (const auto& item : items)
      if (!peer::apply_subscribe_item(*shared, item)) std::abort();
    benchmark::DoNotOptimize(shared->applied_basis.borrow());
    state.PauseTiming();
    shared.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kReports));
}
BENCHMARK(BM_ApplySubscribeItem)->Unit(benchmark::kMillisecond);

// Releases a started peer and waits until its task has ended and the peer is gone. The task lets
// go of the peer on its own thread; without the wait, tearing down one run's database would
// overlap the next run.
void release_and_wait(peer::SharedRunningPeer running) {
  const std::weak_ptr<peer::PeerShared> shared = running->shared();
  const runtime::TaskHandle task = running->subscription();
  running.reset();
  auto join = task.join();
  runtime::block_on(std::move(join));
  while (!shared.expired())
    std::this_thread::yield();
}

// The whole backfill of a peer start over loopback: connect, handshake, 10,000 reports.
void BM_StreamedBackfill(benchmark::State& state) {
  testing::TestTransactor transactor;
  testing::Script script{testing::send_handshake(kReports, 0, bench_schema(), 0)};
  for (const auto& item : report_items())
    script.push_back(testing::send_message(item));
  script.push_back(testing::hold());
  transactor.subscribe({script});
  peer::PeerConfig config;
  config.endpoints.push_back("http://" + transactor.target());
  config.database = "bench";
  for (auto _ : state) {
    auto started = runtime::block_on(peer::start_peer(config));
    if (!started) std::abort();
    benchmark::DoNotOptimize((*started)->shared()->applied_basis.borrow());
    state.PauseTiming();
    release_and_wait(std::move(*started));
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kReports));
}
// The CPU column is the whole process's: the transport's threads and the peer's task included.
BENCHMARK(BM_StreamedBackfill)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

// Counts the items of a whole Subscribe stream from `endpoint`.
asio::awaitable<std::uint64_t> read_all(std::string endpoint, const peer::PeerConfig& config) {
  auto connect = peer::connect_transactor(std::move(endpoint), config);
  auto channel = co_await std::move(connect);
  if (!channel) std::abort();
  peer::TransactorClient client(*channel, std::nullopt);
  const v1::SubscribeRequest request;
  auto stream = client.subscribe(request);
  std::uint64_t count = 0;
  for (;;) {
    auto next = stream.next();
    auto item = co_await std::move(next);
    if (!item || !*item) co_return count;
    ++count;
  }
}

// The same stream read by a bare client, nothing applied: what the transport alone costs.
void BM_StreamedReadOnly(benchmark::State& state) {
  testing::TestTransactor transactor;
  testing::Script script;
  for (const auto& item : report_items())
    script.push_back(testing::send_message(item));
  transactor.subscribe({script});
  peer::PeerConfig config;
  config.database = "bench";
  for (auto _ : state) {
    auto read = read_all("http://" + transactor.target(), config);
    benchmark::DoNotOptimize(runtime::block_on(std::move(read)));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kReports));
}
BENCHMARK(BM_StreamedReadOnly)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

// The refresh of a report that brings a new keyword, with 100,000 keywords interned.
void BM_NewKeywordRefresh(benchmark::State& state) {
  const db::Db start = current_db(*offline_peer());
  core::KeywordInterner interner = *start.interner;
  for (int i = 0; i < 100'000; ++i)
    core::intern_keyword(interner, core::make_keyword("bench", "k" + std::to_string(i)));
  for (auto _ : state) {
    auto db = db::install_schema_snapshot(start, *start.idents, interner);
    benchmark::DoNotOptimize(db.interner);
  }
}
BENCHMARK(BM_NewKeywordRefresh)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
