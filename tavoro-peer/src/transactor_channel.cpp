/*
 * Connects to a transactor and wraps the channel in a client for the Subscribe, Transact and Sync
 * calls. connect_transactor derives the channel settings from the peer's configuration and reports
 * a failed open as a PeerError. The channel then goes to transactor_client together with the
 * optional token, which the client passes along with each call.
 */
#include "tavoro/peer/transactor_channel.hpp"

#include <utility>

#include <fmt/format.h>

#include "tavoro/runtime/rpc/channel.hpp"

namespace tavoro::peer {
namespace {

constexpr const char* kSubscribeMethod = "/tavoro.v1.Transactor/Subscribe";
constexpr const char* kTransactMethod = "/tavoro.v1.Transactor/Transact";
constexpr const char* kSyncMethod = "/tavoro.v1.Transactor/Sync";

// Endpoint and token problems become protocol errors with a readable text, while a transport
// failure keeps its original error as the cause.
PeerError peer_error_of(const ChannelError& error, const std::string& endpoint) {
  switch (error.kind) {
    case ChannelError::Kind::BadEndpoint:
      return PeerError::protocol(fmt::format("bad endpoint: {}", error.transport.message()));
    case ChannelError::Kind::TokenNeedsTls:
      return PeerError::protocol(
          fmt::format("a bearer token requires TLS or a local endpoint: {}", endpoint));
    case ChannelError::Kind::Transport:
      break;
  }
  return PeerError{error.transport};
}

// `endpoint` is copied into open_channel rather than moved, because the error text may still need
// it after the wait.
asio::awaitable<std::expected<std::shared_ptr<grpc::Channel>, PeerError>> connect_with(
    std::string endpoint, ChannelSettings settings) {
  auto open = open_channel(endpoint, std::move(settings));
  auto channel = co_await std::move(open);
  if (!channel) co_return std::unexpected(peer_error_of(channel.error(), endpoint));
  co_return std::move(*channel);
}

}  // namespace

asio::awaitable<std::expected<std::shared_ptr<grpc::Channel>, PeerError>> connect_transactor(
    std::string endpoint, const PeerConfig& config,
    std::chrono::steady_clock::duration connect_timeout) {
  // The configuration is read now, so the caller need not keep it until the result is awaited.
  ChannelSettings settings;
  settings.tls = config.tls;
  // Only the presence of a token goes into the settings; the token itself is given to
  // TransactorClient.
  settings.carries_token = config.token.has_value();
  // gRPC by default refuses received messages above 4 MB, a limit that a large response or report
  // could exceed.
  settings.max_receive_message_size = runtime::rpc::kUnlimitedMessageSize;
  settings.connect_timeout = connect_timeout;
  return connect_with(std::move(endpoint), std::move(settings));
}

TransactorClient::TransactorClient(std::shared_ptr<grpc::Channel> channel,
                                   std::optional<std::string> token)
    : channel_(std::move(channel)), token_(std::move(token)) {}

SubscribeStream TransactorClient::subscribe(const v1::SubscribeRequest& request) const {
  return start_authorized_stream<v1::SubscribeItem>(channel_, kSubscribeMethod, request, token_);
}

asio::awaitable<std::expected<v1::TransactResponse, GrpcStatus>> TransactorClient::transact(
    const v1::TransactRequest& request) const {
  return authorized_unary_call<v1::TransactResponse>(channel_, kTransactMethod, request, token_);
}

asio::awaitable<std::expected<v1::SyncResponse, GrpcStatus>> TransactorClient::sync(
    const v1::SyncRequest& request) const {
  return authorized_unary_call<v1::SyncResponse>(channel_, kSyncMethod, request, token_);
}

TransactorClient transactor_client(std::shared_ptr<grpc::Channel> channel,
                                   std::optional<std::string> token) {
  return TransactorClient(std::move(channel), std::move(token));
}

}  // namespace tavoro::peer
