// The remote client's own work against what it cannot avoid:
//  - query assembly: 100 received chunks of 1,000 three-column rows, parsed and assembled,
//    against parsing the same chunk bytes and decoding their rows alone;
//  - datom rendering: decoding and rendering 100 chunks of 1,000 datoms against decoding them
//    alone;
//  - a remote pull on loopback against a bare bridge unary call with the same request and reply
//    sizes, both answered by the same scripted server.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <grpcpp/security/credentials.h>

#include "payload_writers.hpp"
#include "tavoro/client/remote/datom_rendering.hpp"
#include "tavoro/client/remote/query_assembly.hpp"
#include "tavoro/client/remote/remote_client.hpp"
#include "tavoro/client/remote/remote_wire.hpp"
#include "tavoro/core/datom_list.hpp"
#include "tavoro/core/wire_codec.hpp"
#include "tavoro/protocol/requests.hpp"
#include "tavoro/runtime/block_on.hpp"
#include "tavoro/runtime/rpc/call.hpp"
#include "tavoro/runtime/rpc/channel.hpp"
#include "tavoro/runtime/rpc/message.hpp"
#include "test_peer_server.hpp"

namespace {

using tavoro::core::EdnValue;
namespace client = tavoro::client;
namespace core = tavoro::core;
namespace v1 = tavoro::v1;

constexpr int kChunks = 100;
constexpr int kRowsPerChunk = 1000;

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Serialized query chunks of relation rows [long "text" :keyword].
const std::vector<std::string>& query_chunk_bytes() {
  static const auto* made = [] {
    auto* chunks = new std::vector<std::string>;
    for (int c = 0; c < kChunks; ++c) {
      std::vector<EdnValue> rows;
      for (int r = 0; r < kRowsPerChunk; ++r) {
        const int n = c * kRowsPerChunk + r;
        rows.push_back(EdnValue::vector(
            {EdnValue::long_value(n), EdnValue::str("name-" + std::to_string(n)),
             EdnValue::keyword(core::make_keyword("kind", n % 2 ? "odd" : "even"))}));
      }
      v1::QueryResultChunk chunk;
      chunk.set_shape(v1::RESULT_SHAPE_RELATION);
      chunk.set_rows(client::wire_bytes(EdnValue::vector(std::move(rows))));
      chunks->push_back(chunk.SerializeAsString());
    }
    return chunks;
  }();
  return *made;
}

void BM_AssembleQueryResult(benchmark::State& state) {
  const auto& serialized = query_chunk_bytes();
  for (auto _ : state) {
    std::vector<v1::QueryResultChunk> chunks(serialized.size());
    for (std::size_t i = 0; i < serialized.size(); ++i)
      chunks[i].ParseFromString(serialized[i]);
    auto value = client::assemble_query_result(chunks);
    benchmark::DoNotOptimize(value);
  }
}

void BM_ParseAndDecodeChunks(benchmark::State& state) {
  const auto& serialized = query_chunk_bytes();
  for (auto _ : state) {
    std::vector<EdnValue> values;
    values.reserve(serialized.size());
    for (const auto& bytes : serialized) {
      v1::QueryResultChunk chunk;
      chunk.ParseFromString(bytes);
      values.push_back(*core::decode_wire(bytes_of(chunk.rows())));
    }
    benchmark::DoNotOptimize(values);
  }
}

// Datom-list bytes of chunks with a mix of value kinds.
const std::vector<std::string>& datom_chunk_bytes() {
  static const auto* made = [] {
    auto* chunks = new std::vector<std::string>;
    core::KeywordInterner interner;
    const auto kw = core::intern_keyword(interner, core::make_keyword("kind", "a"));
    for (int c = 0; c < kChunks; ++c) {
      std::vector<core::Datom> datoms;
      for (int r = 0; r < kRowsPerChunk; ++r) {
        const auto n = static_cast<std::uint64_t>(c * kRowsPerChunk + r);
        core::DatomValue v;
        switch (n % 5) {
          case 0:
            v = core::DatomValue::long_value(static_cast<std::int64_t>(n));
            break;
          case 1:
            v = core::DatomValue::str("value-" + std::to_string(n));
            break;
          case 2:
            v = core::DatomValue::keyword(kw);
            break;
          case 3:
            v = core::DatomValue::ref(core::EntityId{n});
            break;
          default:
            v = core::DatomValue::instant(static_cast<std::int64_t>(n));
            break;
        }
        datoms.push_back({core::EntityId{n}, core::EntityId{10 + n % 7}, v,
                          core::EntityId::tx_entity(1000), true});
      }
      const auto bytes = tavoro::testing::write_wire_datoms(datoms, interner);
      chunks->emplace_back(bytes.begin(), bytes.end());
    }
    return chunks;
  }();
  return *made;
}

void BM_DecodeAndRenderDatoms(benchmark::State& state) {
  const auto& chunks = datom_chunk_bytes();
  for (auto _ : state) {
    client::DatomScanRenderer renderer;
    std::vector<client::DatomRow> rows;
    for (const auto& bytes : chunks) {
      auto datoms = core::decode_wire_datoms(bytes_of(bytes), renderer.interner());
      for (const auto& d : *datoms)
        rows.push_back({d.e.value, d.a.value, renderer.render(d.v), d.tx.value, d.added});
    }
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(state.iterations() * kChunks * kRowsPerChunk);
}

void BM_DecodeDatomsAlone(benchmark::State& state) {
  const auto& chunks = datom_chunk_bytes();
  for (auto _ : state) {
    core::KeywordInterner interner;
    std::vector<std::vector<core::Datom>> decoded;
    for (const auto& bytes : chunks)
      decoded.push_back(*core::decode_wire_datoms(bytes_of(bytes), interner));
    benchmark::DoNotOptimize(decoded);
  }
  state.SetItemsProcessed(state.iterations() * kChunks * kRowsPerChunk);
}

constexpr int kCallsPerBatch = 100;

// A scripted peer server answering every pull with a 1 KiB string result.
struct PullServer {
  PullServer() {
    v1::PullResponse reply;
    reply.set_result(client::wire_bytes(EdnValue::str(std::string(1024, 'p'))));
    server.pull({{tavoro::testing::send_reply(reply)}});
  }
  tavoro::testing::TestPeerServer server;
  std::shared_ptr<grpc::Channel> channel = tavoro::runtime::rpc::make_channel(
      server.server().target(), grpc::InsecureChannelCredentials());
};

PullServer& pull_server() {
  static auto* made = new PullServer;
  return *made;
}

const EdnValue kPattern = EdnValue::vector({EdnValue::keyword(core::make_keyword("db", "id"))});
const EdnValue kEntity = EdnValue::long_value(42);

void BM_RemotePull(benchmark::State& state) {
  auto& fixture = pull_server();
  const auto remote = client::new_remote_client(fixture.channel, "db", std::nullopt);
  const auto db = remote->remote_db();
  for (auto _ : state) {
    auto batch = [](std::shared_ptr<const client::RemoteDb> target) -> asio::awaitable<bool> {
      bool ok = true;
      for (int i = 0; i < kCallsPerBatch; ++i) {
        auto call = target->pull(client::ViewSelector::current(), kPattern, kEntity);
        ok = (co_await std::move(call)).has_value() && ok;
      }
      co_return ok;
    };
    if (!tavoro::runtime::block_on(batch(db))) state.SkipWithError("pull failed");
  }
}

void BM_BridgeUnary(benchmark::State& state) {
  auto& fixture = pull_server();
  // The same request a pull sends, so both sides move the same bytes.
  const auto request = tavoro::protocol::make_pull_request(
      client::remote_database_view("db", client::ViewSelector::current()),
      client::wire_bytes(kPattern), client::wire_bytes(kEntity));
  for (auto _ : state) {
    auto batch = [](std::shared_ptr<grpc::Channel> channel,
                    const v1::PullRequest& req) -> asio::awaitable<bool> {
      bool ok = true;
      for (int i = 0; i < kCallsPerBatch; ++i) {
        auto call = tavoro::runtime::rpc::unary_call(channel, tavoro::testing::kPeerPullMethod,
                                                     tavoro::runtime::rpc::serialize_message(req));
        ok = (co_await std::move(call)).has_value() && ok;
      }
      co_return ok;
    };
    if (!tavoro::runtime::block_on(batch(fixture.channel, request)))
      state.SkipWithError("call failed");
  }
}

BENCHMARK(BM_AssembleQueryResult)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseAndDecodeChunks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeAndRenderDatoms)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeDatomsAlone)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RemotePull)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BridgeUnary)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Both sides of each pair allocate megabytes per iteration. Left to its defaults, the allocator
  // hands such blocks back to the system after every iteration and takes them again on the next,
  // and on this virtual machine the page faults that follow outweigh the work being measured.
  // Keeping freed memory in the process measures the steady state of a long-lived client.
  mallopt(M_MMAP_THRESHOLD, 256 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
