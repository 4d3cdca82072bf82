#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "byte_buffers.hpp"
#include "scripted_server.hpp"
#include "tavoro/runtime/block_on.hpp"
#include "tavoro/runtime/rpc/call.hpp"
#include "tavoro/runtime/rpc/channel.hpp"
#include "tavoro/runtime/rpc/message.hpp"
#include "tavoro/v1/transactor.pb.h"

namespace tavoro::runtime::rpc {
namespace {

using testing::buffer_of;
using testing::bytes_of;
using testing::finish;
using testing::ScriptedServer;
using testing::send_bytes;

constexpr auto kLimit = std::chrono::seconds(60);
const std::string kSync = "/tavoro.v1.Transactor/Sync";

CallResult call(const std::shared_ptr<grpc::Channel>& channel, const std::string& method,
                const std::string& request, Metadata metadata = {}) {
  return block_on(unary_call(channel, method, buffer_of(request), std::move(metadata)), kLimit);
}

TEST(UnaryCall, RepliesByScript) {
  ScriptedServer server;
  auto channel = make_channel(server.target(), grpc::InsecureChannelCredentials());
  server.script(kSync, {{send_bytes("first"), send_bytes("second")},
                        {},
                        {send_bytes("")},
                        {finish(grpc::StatusCode::NOT_FOUND, "no such db")}});
  auto two = call(channel, kSync, "req");
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(bytes_of(*two), "first");

  auto none = call(channel, kSync, "req");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(none.error().error_message(), "Missing response message.");

  auto empty = call(channel, kSync, "req");
  ASSERT_TRUE(empty.has_value());
  v1::SyncResponse reply;
  reply.set_basis_t(9);
  EXPECT_TRUE(parse_message(*empty, reply));
  EXPECT_EQ(reply.basis_t(), 0u);

  auto failed = call(channel, kSync, "req");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(failed.error().error_message(), "no such db");
}

TEST(UnaryCall, SendsRequestAndMetadata) {
  ScriptedServer server;
  auto channel = make_channel(server.target(), grpc::InsecureChannelCredentials());
  server.script(kSync, {{send_bytes("ok")}});
  v1::SyncRequest request;
  request.set_database("people");
  auto result = block_on(
      unary_call(channel, kSync, serialize_message(request), {{"authorization", "Bearer abc"}}),
      kLimit);
  ASSERT_TRUE(result.has_value());
  auto calls = server.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, kSync);
  EXPECT_EQ(calls[0].request, request.SerializeAsString());
  EXPECT_EQ(calls[0].authorization, "Bearer abc");
}

TEST(ChannelReady, ConnectsToAServer) {
  ScriptedServer server;
  auto channel = make_channel(server.target(), grpc::InsecureChannelCredentials());
  auto ready = block_on(await_channel_ready(channel), kLimit);
  EXPECT_TRUE(ready.has_value());
}

}  // namespace
}  // namespace tavoro::runtime::rpc
