// Shared by the remote connection tests: a test peer server with a connection to it, and
// running the connection's operations from the test thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include "edn_reader.hpp"
#include "tavoro/client/remote/remote_channel.hpp"
#include "tavoro/client/remote/remote_client.hpp"
#include "tavoro/client/remote/remote_wire.hpp"
#include "tavoro/runtime/block_on.hpp"
#include "test_peer_server.hpp"

namespace tavoro::client {

// Generous: only reached when something hangs, and then the run stops with a message.
inline constexpr auto kHangLimit = std::chrono::seconds(60);

template <class T>
T run(asio::awaitable<T> operation) {
  return runtime::block_on(std::move(operation), kHangLimit);
}

// The wire bytes of the EDN text `text`.
inline std::string wire(std::string_view text) {
  return wire_bytes(testing::edn(text));
}

// A test peer server and a connection to its database "db".
struct RemoteFixture {
  explicit RemoteFixture(std::optional<std::string> token = std::nullopt,
                         std::string database = "db") {
    auto channel = run(connect_remote_channel(server.endpoint(), std::nullopt, token.has_value()));
    if (!channel) throw std::runtime_error(display_client_error(channel.error()));
    client = new_remote_client(std::move(*channel), std::move(database), std::move(token));
  }

  [[nodiscard]] const RemoteDb& db() const { return *client->remote_db(); }

  testing::TestPeerServer server;
  std::shared_ptr<RemoteClient> client;
};

// The status a failed operation carries; fails the test for any other outcome.
template <class T>
peer::GrpcStatus status_of(const std::expected<T, ClientError>& result) {
  if (result) {
    ADD_FAILURE() << "expected a failed call";
    return {};
  }
  const auto* status = std::get_if<peer::GrpcStatus>(&result.error().payload);
  if (status == nullptr) {
    ADD_FAILURE() << "not a status: " << display_client_error(result.error());
    return {};
  }
  return *status;
}

}  // namespace tavoro::client
