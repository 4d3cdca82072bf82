// Shared by the bridge's tests: running awaitables from the test thread, and a channel to a
// scripted server.
#pragma once

#include <chrono>
#include <memory>
#include <utility>

#include <grpcpp/security/credentials.h>
#include <asio/awaitable.hpp>

#include "scripted_server.hpp"
#include "tavoro/runtime/block_on.hpp"
#include "tavoro/runtime/rpc/channel.hpp"

namespace tavoro::runtime::rpc {

// Generous: only reached when something hangs, and then the run stops with a message.
inline constexpr auto kHangLimit = std::chrono::seconds(60);

template <class T>
T run(asio::awaitable<T> operation) {
  return block_on(std::move(operation), kHangLimit);
}

inline std::shared_ptr<grpc::Channel> channel_to(const testing::ScriptedServer& server,
                                                 ChannelOptions options = {}) {
  return make_channel(server.target(), grpc::InsecureChannelCredentials(), options);
}

}  // namespace tavoro::runtime::rpc
