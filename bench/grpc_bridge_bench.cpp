// The gRPC bridge against grpc++'s own callback API on loopback: a 100-byte unary call awaited by
// a task against the same generic call waited on a promise, and 10,000 streamed 1 KiB messages
// read by a task against a reader that counts them in gRPC's own callbacks. Each iteration makes
// a batch of sequential calls (or one whole stream), so both sides pay the same server and the
// difference is what the bridge adds: posting completions to the runtime and resuming the task.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <string>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include "tavoro/runtime/block_on.hpp"
#include "tavoro/runtime/rpc/call.hpp"
#include "tavoro/runtime/rpc/channel.hpp"

namespace {

namespace rpc = tavoro::runtime::rpc;

constexpr int kCallsPerBatch = 100;
constexpr int kStreamMessages = 10'000;
const std::string kUnary = "/bench.Bench/Unary";
const std::string kStream = "/bench.Bench/Stream";

grpc::ByteBuffer buffer_of(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

// Answers kUnary with one 100-byte message, anything else with kStreamMessages 1 KiB messages.
class BenchReactor final : public grpc::ServerGenericBidiReactor {
 public:
  explicit BenchReactor(bool unary) : unary_(unary) { StartRead(&request_); }

  void OnReadDone(bool) override {
    if (unary_) {
      reply_ = buffer_of(std::string(100, 'u'));
      StartWriteAndFinish(&reply_, grpc::WriteOptions(), grpc::Status::OK);
    } else {
      reply_ = buffer_of(std::string(1024, 's'));
      OnWriteDone(true);
    }
  }

  void OnWriteDone(bool ok) override {
    if (unary_) return;
    if (!ok || sent_ == kStreamMessages) {
      Finish(grpc::Status::OK);
      return;
    }
    ++sent_;
    StartWrite(&reply_);
  }

  void OnDone() override { delete this; }

 private:
  bool unary_;
  int sent_ = 0;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer reply_;
};

class BenchService final : public grpc::CallbackGenericService {
  grpc::ServerGenericBidiReactor* CreateReactor(
      grpc::GenericCallbackServerContext* context) override {
    return new BenchReactor(context->method() == kUnary);
  }
};

struct Loopback {
  Loopback() {
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterCallbackGenericService(&service);
    server = builder.BuildAndStart();
    channel =
        rpc::make_channel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  }

  BenchService service;
  std::unique_ptr<grpc::Server> server;
  std::shared_ptr<grpc::Channel> channel;
};

Loopback& loopback() {
  static Loopback* instance = new Loopback();
  return *instance;
}

// The reference: the generic call as a bidirectional reactor (the request with the half-close,
// every reply read) whose end fulfils a promise.
class PromiseCall final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  PromiseCall(const std::shared_ptr<grpc::Channel>& channel, const std::string& method) {
    request_ = buffer_of(std::string(100, 'q'));
    grpc::GenericStub stub(channel);
    stub.PrepareBidiStreamingCall(&context_, method, grpc::StubOptions(), this);
    StartWriteLast(&request_, grpc::WriteOptions());
    StartRead(&incoming_);
    StartCall();
  }

  void OnReadDone(bool ok) override {
    if (!ok) return;
    ++messages_;
    StartRead(&incoming_);
  }
  void OnDone(const grpc::Status&) override { done_.set_value(messages_); }

  // Messages received, once the call has ended.
  std::size_t wait() { return done_.get_future().get(); }

 private:
  grpc::ClientContext context_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer incoming_;
  std::size_t messages_ = 0;
  std::promise<std::size_t> done_;
};

void BM_UnaryPromise(benchmark::State& state) {
  auto channel = loopback().channel;
  for (auto _ : state) {
    for (int i = 0; i < kCallsPerBatch; ++i) {
      PromiseCall call(channel, kUnary);
      benchmark::DoNotOptimize(call.wait());
    }
  }
  state.SetItemsProcessed(state.iterations() * kCallsPerBatch);
}
BENCHMARK(BM_UnaryPromise)->Unit(benchmark::kMillisecond)->UseRealTime();

asio::awaitable<std::size_t> unary_batch(std::shared_ptr<grpc::Channel> channel) {
  std::size_t ok = 0;
  for (int i = 0; i < kCallsPerBatch; ++i) {
    grpc::ByteBuffer request = buffer_of(std::string(100, 'q'));
    rpc::CallResult reply = co_await rpc::unary_call(channel, kUnary, std::move(request));
    ok += reply.has_value() ? 1 : 0;
  }
  co_return ok;
}

void BM_UnaryBridge(benchmark::State& state) {
  auto channel = loopback().channel;
  for (auto _ : state)
    benchmark::DoNotOptimize(tavoro::runtime::block_on(unary_batch(channel)));
  state.SetItemsProcessed(state.iterations() * kCallsPerBatch);
}
BENCHMARK(BM_UnaryBridge)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StreamRawReactor(benchmark::State& state) {
  auto channel = loopback().channel;
  for (auto _ : state) {
    PromiseCall call(channel, kStream);
    if (call.wait() != kStreamMessages) state.SkipWithError("short stream");
  }
  state.SetItemsProcessed(state.iterations() * kStreamMessages);
}
BENCHMARK(BM_StreamRawReactor)->Unit(benchmark::kMillisecond)->UseRealTime();

asio::awaitable<std::size_t> read_stream(std::shared_ptr<grpc::Channel> channel) {
  rpc::ServerStream stream =
      rpc::start_server_stream(channel, kStream, buffer_of(std::string(100, 'q')));
  std::size_t messages = 0;
  for (;;) {
    rpc::StreamResult step = co_await stream.next();
    if (!step || !*step) break;
    ++messages;
  }
  co_return messages;
}

void BM_StreamBridge(benchmark::State& state) {
  auto channel = loopback().channel;
  for (auto _ : state) {
    if (tavoro::runtime::block_on(read_stream(channel)) != kStreamMessages)
      state.SkipWithError("short stream");
  }
  state.SetItemsProcessed(state.iterations() * kStreamMessages);
}
BENCHMARK(BM_StreamBridge)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
