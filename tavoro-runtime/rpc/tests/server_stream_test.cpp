#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "bridge_test_support.hpp"
#include "byte_buffers.hpp"
#include "tavoro/runtime/rpc/call.hpp"
#include "tavoro/runtime/task.hpp"
#include "tavoro/runtime/timer.hpp"

namespace tavoro::runtime::rpc {
namespace {

using namespace std::chrono_literals;
using testing::buffer_of;
using testing::bytes_of;
using testing::finish;
using testing::hold;
using testing::pause_for;
using testing::ScriptedServer;
using testing::send_bytes;

const std::string kSubscribe = "/tavoro.v1.Transactor/Subscribe";

// Everything a stream gives until its end, and how it ended.
struct Drained {
  std::vector<std::string> messages;
  grpc::Status end;
};

asio::awaitable<Drained> drain(ServerStream stream) {
  Drained drained;
  for (;;) {
    StreamResult step = co_await stream.next();
    if (!step) {
      drained.end = step.error();
      break;
    }
    if (!*step) break;
    drained.messages.push_back(bytes_of(**step));
  }
  // The end repeats.
  StreamResult again = co_await stream.next();
  EXPECT_EQ(again.has_value(), drained.end.ok());
  co_return drained;
}

Drained drain_call(const std::shared_ptr<grpc::Channel>& channel, const std::string& request) {
  return run(drain(start_server_stream(channel, kSubscribe, buffer_of(request))));
}

TEST(ServerStream, GivesMessagesInOrderThenTheEnd) {
  ScriptedServer server;
  auto channel = channel_to(server);
  testing::Script many;
  std::vector<std::string> expected;
  // Many small messages, so that the task often waits for the next one while others arrive,
  // and a few large ones that fill the read-ahead by size.
  for (int i = 0; i < 3000; ++i) {
    const std::size_t size = i % 500 == 7 ? 300'000 : static_cast<std::size_t>(i % 5) * 20;
    expected.push_back(std::string(size, static_cast<char>('a' + i % 26)));
    many.push_back(send_bytes(expected.back()));
    if (i == 1000) many.push_back(pause_for(5ms));
  }
  server.script(kSubscribe, {many});
  Drained all = drain_call(channel, "from 0");
  EXPECT_TRUE(all.end.ok());
  EXPECT_EQ(all.messages, expected);
  EXPECT_EQ(server.calls().at(0).request, "from 0");
}

// Messages arriving while the task starts its next wait: each is handed over exactly once.
TEST(ServerStream, ArrivalsRacingWaitsAreHandedOverOnce) {
  ScriptedServer server;
  auto channel = channel_to(server);
  testing::Script many;
  std::vector<std::string> expected;
  for (int i = 0; i < 10'000; ++i) {
    expected.push_back(std::to_string(i));
    many.push_back(send_bytes(expected.back()));
  }
  server.script(kSubscribe, {many});
  Drained all = drain_call(channel, "");
  EXPECT_TRUE(all.end.ok());
  EXPECT_EQ(all.messages, expected);
}

TEST(ServerStream, EndsWithTheServersStatus) {
  ScriptedServer server;
  auto channel = channel_to(server);
  server.script(kSubscribe, {{send_bytes("a"), finish(grpc::StatusCode::UNAVAILABLE, "deposed")},
                             {send_bytes(std::string(5 * 1024 * 1024, 'z'))}});
  Drained failed = drain_call(channel, "");
  EXPECT_EQ(failed.messages, std::vector<std::string>{"a"});
  EXPECT_EQ(failed.end.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(failed.end.error_message(), "deposed");

  Drained oversized = drain_call(channel, "");
  EXPECT_TRUE(oversized.messages.empty());
  EXPECT_EQ(oversized.end.error_code(), grpc::StatusCode::OUT_OF_RANGE);
  EXPECT_EQ(oversized.end.error_message(),
            "Received message larger than max (5242880 vs. 4194304)");
}

TEST(ServerStream, CancellingAWaitEndsAHeldStream) {
  ScriptedServer server;
  server.script(kSubscribe, {{send_bytes("hello"), hold()}});
  auto channel = channel_to(server);
  auto outcome = run([](std::shared_ptr<grpc::Channel> to) -> asio::awaitable<StreamResult> {
    ServerStream stream = start_server_stream(to, kSubscribe, buffer_of(""));
    StreamResult first = co_await stream.next();
    EXPECT_EQ(bytes_of(first.value().value()), "hello");
    // The timeout cancels the wait; the wait still ends only once the call has ended.
    auto silent = co_await with_timeout(20ms, stream.next());
    EXPECT_FALSE(silent.has_value());
    co_return co_await stream.next();
  }(channel));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_TRUE(server.wait_for([](const auto& calls) { return calls.at(0).cancelled; }));
}

TEST(ServerStream, AbortingOrDroppingCancelsTheCall) {
  ScriptedServer server;
  server.script(kSubscribe, {{send_bytes("hello"), hold()}});
  auto channel = channel_to(server);
  // A task aborted while it waits for the next message.
  auto seen = std::make_shared<std::atomic<int>>(0);
  TaskHandle task = spawn([](std::shared_ptr<grpc::Channel> to,
                             std::shared_ptr<std::atomic<int>> count) -> asio::awaitable<void> {
    ServerStream stream = start_server_stream(to, kSubscribe, buffer_of(""));
    for (;;) {
      StreamResult step = co_await stream.next();
      if (!step || !*step) co_return;
      count->fetch_add(1);
    }
  }(channel, seen));
  ASSERT_TRUE(server.wait_for([](const auto& calls) { return calls.size() == 1; }));
  while (seen->load() == 0)
    std::this_thread::sleep_for(1ms);
  task.abort();
  run(task.join());
  EXPECT_TRUE(server.wait_for([](const auto& calls) { return calls.at(0).cancelled; }));

  // A stream dropped with a message read ahead and unread, and one dropped at once (which the
  // server may never see).
  {
    ServerStream dropped = start_server_stream(channel, kSubscribe, buffer_of(""));
    ASSERT_TRUE(server.wait_for([](const auto& calls) { return calls.size() == 2; }));
  }
  { ServerStream dropped = start_server_stream(channel, kSubscribe, buffer_of("")); }
  EXPECT_TRUE(server.wait_for([](const auto& calls) {
    return calls.at(1).cancelled && (calls.size() == 2 || calls[2].cancelled);
  }));
}

// A task on a thread of its own, whose event loop ends and goes away with the task: the loop
// must outlast gRPC's thread handing the stream's last result over to it (a ThreadSanitizer
// build sees a loop destroyed while that thread may still be waking it).
TEST(ServerStream, ResumesATaskWhoseLoopEndsWithIt) {
  ScriptedServer server;
  server.script(kSubscribe, {{send_bytes("a")}});
  auto channel = channel_to(server);
  for (int i = 0; i < 20; ++i) {
    TaskHandle task =
        spawn_on_own_thread([](std::shared_ptr<grpc::Channel> to) -> asio::awaitable<void> {
          Drained drained = co_await drain(start_server_stream(to, kSubscribe, buffer_of("")));
          EXPECT_EQ(drained.messages, std::vector<std::string>{"a"});
          EXPECT_TRUE(drained.end.ok());
        }(channel));
    EXPECT_EQ(run(task.join()).kind, TaskOutcome::Kind::Completed);
  }
}

}  // namespace
}  // namespace tavoro::runtime::rpc
