/*
 * Runs unary_call against a scripted server and checks what the awaiting task gets back. A test
 * sets the script for the method, makes the call over a real channel, then compares the result
 * and, where it matters, what the server recorded. The cases cover replies and failures, the
 * receive limit, parsing, metadata and cancellation. The script must be in place before the call
 * that is to follow it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "bridge_test_support.hpp"
#include "byte_buffers.hpp"
#include "tavoro/runtime/rpc/call.hpp"
#include "tavoro/runtime/rpc/message.hpp"
#include "tavoro/runtime/task.hpp"
#include "tavoro/v1/transactor.pb.h"

namespace tavoro::runtime::rpc {
namespace {

using testing::buffer_of;
using testing::bytes_of;
using testing::finish;
using testing::hold;
using testing::RecordedCall;
using testing::ScriptedServer;
using testing::send_bytes;

const std::string kSync = "/tavoro.v1.Transactor/Sync";
// Matched exactly against gRPC's text: 5242880 is the 5 * 1024 * 1024 bytes of the test's payload
// and 4194304 the 4 MiB limit in force, so changing either size changes this string.
const std::string kOversizedMessage = "Received message larger than max (5242880 vs. 4194304)";

// Blocks the test thread until the call ends, or until run() reaches its hang limit.
CallResult call(const std::shared_ptr<grpc::Channel>& channel, const std::string& request,
                Metadata metadata = {}) {
  return run(unary_call(channel, kSync, buffer_of(request), std::move(metadata)));
}

TEST(UnaryCall, ResultFollowsTheServersScript) {
  const std::string big(5 * 1024 * 1024, 'x');
  const struct {
    const char* name;
    testing::Script script;
    // An empty string and nullopt differ: a zero-length message is still a reply, while no message
    // at all is an error.
    std::optional<std::string> reply;  // else the status below
    grpc::StatusCode code;
    std::string message;
  } cases[] = {
      {"one message", {send_bytes("reply")}, "reply", {}, {}},
      {"two messages keep the first", {send_bytes("first"), send_bytes("second")}, "first", {}, {}},
      {"zero-length message", {send_bytes("")}, "", {}, {}},
      {"no message", {}, std::nullopt, grpc::StatusCode::INTERNAL, "Missing response message."},
      {"status passes through",
       {finish(grpc::StatusCode::NOT_FOUND, "no such db")},
       std::nullopt,
       grpc::StatusCode::NOT_FOUND,
       "no such db"},
      {"message then failure",
       {send_bytes("partial"), finish(grpc::StatusCode::UNAVAILABLE, "node is standby")},
       std::nullopt,
       grpc::StatusCode::UNAVAILABLE,
       "node is standby"},
      {"over the receive limit",
       {send_bytes(big)},
       std::nullopt,
       grpc::StatusCode::OUT_OF_RANGE,
       kOversizedMessage},
  };
  ScriptedServer server;
  auto channel = channel_to(server);
  for (const auto& c : cases) {
    // The list holds one script, for the single call this case makes.
    server.script(kSync, {c.script});
    CallResult result = call(channel, "request");
    if (c.reply) {
      ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().error_message();
      EXPECT_EQ(bytes_of(*result), *c.reply) << c.name;
    } else {
      // With "partial" followed by UNAVAILABLE, the call looks at the status before the kept
      // message, so the reply is dropped. With no message the server's status is OK and the
      // INTERNAL error is made on the client side.
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().error_code(), c.code) << c.name;
      EXPECT_EQ(result.error().error_message(), c.message) << c.name;
    }
  }
}

TEST(UnaryCall, AnUnlimitedChannelTakesLargeReplies) {
  ScriptedServer server;
  auto channel =
      channel_to(server, ChannelOptions{.max_receive_message_size = kUnlimitedMessageSize,
                                        .tls_server_name = {},
                                        .authority = {}});
  // The same size that the default channel refuses in the table above.
  const std::string big(5 * 1024 * 1024, 'y');
  server.script(kSync, {{send_bytes(big)}});
  CallResult result = call(channel, "request");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(bytes_of(*result), big);
}

TEST(UnaryCall, AllDefaultRepliesParse) {
  ScriptedServer server;
  server.script(kSync, {{send_bytes("")}});
  CallResult result = call(channel_to(server), "request");
  ASSERT_TRUE(result.has_value());
  v1::SyncResponse reply;
  // A non-default value beforehand, so that the 0 below shows parsing cleared it.
  reply.set_basis_t(9);
  EXPECT_TRUE(parse_message(*result, reply));
  EXPECT_EQ(reply.basis_t(), 0u);
  // 0xff announces a further varint byte that never comes, so the parse fails.
  EXPECT_FALSE(parse_message(buffer_of("\xff"), reply));
}

TEST(UnaryCall, SendsTheRequestAndMetadata) {
  ScriptedServer server;
  server.script(kSync, {{send_bytes("ok")}});
  v1::SyncRequest request;
  request.set_database("people");
  auto result = run(unary_call(channel_to(server), kSync, serialize_message(request),
                               {{"authorization", "Bearer abc"}}));
  ASSERT_TRUE(result.has_value());
  auto calls = server.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, kSync);
  EXPECT_EQ(calls[0].request, request.SerializeAsString());
  EXPECT_EQ(calls[0].authorization, "Bearer abc");
}

TEST(UnaryCall, UnsendableMetadataFailsBeforeAnythingIsSent) {
  ScriptedServer server;
  server.script(kSync, {{send_bytes("ok")}});
  auto channel = channel_to(server);
  // Tab, newline, DEL and a byte above 0x7f: each value has one byte outside printable ASCII.
  for (std::string value : {"Bearer a\tb", "Bearer a\nb", "Bearer \x7f", "Bearer \xc8"}) {
    CallResult result = call(channel, "request", {{"authorization", value}});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(result.error().error_message(), "metadata value is not printable ASCII");
  }
  // The metadata check returns before the call object is even created.
  EXPECT_TRUE(server.calls().empty());
}

TEST(UnaryCall, AbortingTheTaskCancelsTheCall) {
  ScriptedServer server;
  server.script(kSync, {{hold()}});
  auto channel = channel_to(server);
  // Stays -1 if the task never stores a result; 0 means success, anything else is the status code.
  auto code = std::make_shared<std::atomic<int>>(-1);
  // The channel and counter are parameters, not captures: the coroutine frame keeps parameters,
  // while the lambda itself is gone after this statement.
  TaskHandle task = spawn([](std::shared_ptr<grpc::Channel> to,
                             std::shared_ptr<std::atomic<int>> seen) -> asio::awaitable<void> {
    CallResult result = co_await unary_call(to, kSync, buffer_of("request"));
    seen->store(result ? 0 : static_cast<int>(result.error().error_code()));
  }(channel, code));
  // Aborting earlier could end the call before the server saw it, leaving no calls[0] to check.
  ASSERT_TRUE(server.wait_for([](const auto& calls) { return calls.size() == 1; }));
  task.abort();
  run(task.join());
  // The abort reaches TryCancel through the cancellation slot, and the task still resumes with the
  // final status before it ends.
  EXPECT_EQ(code->load(), static_cast<int>(grpc::StatusCode::CANCELLED));
  EXPECT_TRUE(server.wait_for([](const auto& calls) { return calls[0].cancelled; }));
}

}  // namespace
}  // namespace tavoro::runtime::rpc
