// Opening the gRPC channels of the library (to a transactor, its catalog, a peer server): the
// endpoint is parsed, TLS settings are applied, the bearer-token rule is checked, and the channel
// connects within a time limit. Nothing touches the network before every check has passed.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <grpcpp/channel.h>
#include <asio/awaitable.hpp>

#include "tavoro/peer/tls_options.hpp"
#include "tavoro/peer/transport_error.hpp"
#include "tavoro/runtime/rpc/channel.hpp"

namespace tavoro::peer {

// How long a channel is given to connect.
inline constexpr std::chrono::steady_clock::duration kConnectTimeout = std::chrono::seconds(10);

struct ChannelSettings {
  // TLS settings; none: a plain channel.
  std::optional<ChannelTlsSettings> tls;
  // Whether the channel's calls will carry a bearer token.
  bool carries_token = false;
  // Largest message accepted, in bytes, or runtime::rpc::kUnlimitedMessageSize.
  int max_receive_message_size = runtime::rpc::kDefaultMaxReceiveMessageSize;
  std::chrono::steady_clock::duration connect_timeout = kConnectTimeout;
};

// Why a channel could not be opened.
struct ChannelError {
  enum class Kind : std::uint8_t {
    BadEndpoint = 0,    // the endpoint text is not an endpoint (`transport` says why)
    TokenNeedsTls = 1,  // a token would travel in the clear to another machine
    Transport = 2,      // TLS settings that do not apply, or the connection failed
  };

  Kind kind = Kind::Transport;
  TransportError transport{};
};

// Opens a channel to `endpoint` (see parse_endpoint) and waits until it is connected.
// Checks, in order and before any network activity: the endpoint parses (else BadEndpoint);
// TLS is not asked for a Unix socket (else Transport "cannot apply TLS config for unix domain
// socket"); a token travels only over TLS, a Unix socket or to this machine (else TokenNeedsTls);
// the TLS settings name a CA certificate (without one no server could be verified: Transport).
// Then connects: refused, unreachable, a failed TLS handshake or a CA that does not parse fail
// at once, a connection still pending after `connect_timeout` fails then; all as Transport
// "transport error". Blocks no thread; cancelling the awaiting operation stops the wait.
[[nodiscard]] asio::awaitable<std::expected<std::shared_ptr<grpc::Channel>, ChannelError>>
open_channel(std::string endpoint, ChannelSettings settings);

}  // namespace tavoro::peer
