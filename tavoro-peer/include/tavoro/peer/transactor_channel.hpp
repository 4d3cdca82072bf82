// The channel to a transactor and the client of its service (Subscribe, Transact, Sync).
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <grpcpp/channel.h>
#include <asio/awaitable.hpp>

#include "tavoro/peer/authorized_call.hpp"
#include "tavoro/peer/channel.hpp"
#include "tavoro/peer/peer_config.hpp"
#include "tavoro/peer/peer_error.hpp"
#include "tavoro/v1/transactor.pb.h"

namespace tavoro::peer {

// Opens and connects a channel to the transactor at `endpoint` with the configuration's TLS
// settings. The channel has no receive size limit: a transaction report or a transact reply of
// any size must get through, or the peer could never follow the transactor past it. Fails,
// before any network activity, with Protocol "bad endpoint: invalid URI" for an endpoint that
// does not parse, Transport "cannot apply TLS config for unix domain socket", Protocol "a bearer
// token requires TLS or a local endpoint: <endpoint>" when the configuration has a token and the
// channel would carry it in the clear to another machine, and Transport "transport error" for
// TLS settings without a CA certificate; then with Transport "transport error" when the
// connection fails or is not made within `connect_timeout`.
[[nodiscard]] asio::awaitable<std::expected<std::shared_ptr<grpc::Channel>, PeerError>>
connect_transactor(std::string endpoint, const PeerConfig& config,
                   std::chrono::steady_clock::duration connect_timeout = kConnectTimeout);

using SubscribeStream = AuthorizedStream<v1::SubscribeItem>;

// A client of the transactor's service over one connected channel. Every call carries the bearer
// token when there is one; a token that cannot be sent fails every call with status 13 "token is
// not valid metadata" and nothing is sent. Cheap to copy; copies may call from any task at once.
class TransactorClient {
 public:
  TransactorClient(std::shared_ptr<grpc::Channel> channel, std::optional<std::string> token);

  // Starts the subscription; returns at once.
  [[nodiscard]] SubscribeStream subscribe(const v1::SubscribeRequest& request) const;

  [[nodiscard]] asio::awaitable<std::expected<v1::TransactResponse, GrpcStatus>> transact(
      const v1::TransactRequest& request) const;

  [[nodiscard]] asio::awaitable<std::expected<v1::SyncResponse, GrpcStatus>> sync(
      const v1::SyncRequest& request) const;

  [[nodiscard]] const std::shared_ptr<grpc::Channel>& channel() const noexcept { return channel_; }
  [[nodiscard]] const std::optional<std::string>& token() const noexcept { return token_; }

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::optional<std::string> token_;
};

// The client over `channel` with a copy of `token`. Cannot fail.
[[nodiscard]] TransactorClient transactor_client(std::shared_ptr<grpc::Channel> channel,
                                                 std::optional<std::string> token);

}  // namespace tavoro::peer
