/*
 * Opens the gRPC channel for a remote client through peer::open_channel and turns its failures
 * into ClientError. A bad endpoint or a token without TLS becomes a protocol error with a text;
 * other failures keep their transport error.
 */
#include "tavoro/client/remote/remote_channel.hpp"

#include <utility>

#include <fmt/format.h>

#include "tavoro/peer/channel.hpp"

namespace tavoro::client {
namespace {

ClientError client_error_of(const peer::ChannelError& error, const std::string& endpoint) {
  switch (error.kind) {
    case peer::ChannelError::Kind::BadEndpoint:
      return ClientError::protocol(fmt::format("bad endpoint: {}", error.transport.message()));
    case peer::ChannelError::Kind::TokenNeedsTls:
      return ClientError::protocol(
          fmt::format("a bearer token requires TLS or a local endpoint: {}", endpoint));
    case peer::ChannelError::Kind::Transport:
      break;
  }
  return ClientError::transport(error.transport);
}

}  // namespace

ClientTask<std::shared_ptr<grpc::Channel>> connect_remote_channel(
    std::string endpoint, std::optional<peer::ChannelTlsSettings> tls, bool carries_token) {
  peer::ChannelSettings settings;
  settings.tls = std::move(tls);
  settings.carries_token = carries_token;
  // The endpoint is passed without a move because the error text after the wait still needs it.
  auto open = peer::open_channel(endpoint, std::move(settings));
  auto channel = co_await std::move(open);
  if (!channel) co_return std::unexpected(client_error_of(channel.error(), endpoint));
  co_return std::move(*channel);
}

}  // namespace tavoro::client
