// The channel of a remote connection to a peer server.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <grpcpp/channel.h>

#include "tavoro/client/client_task.hpp"
#include "tavoro/peer/tls_options.hpp"

namespace tavoro::client {

// Opens the channel to the peer server at `endpoint` and waits until it is connected (at most
// 10 seconds). Replies are accepted up to 4 MiB. `carries_token`: whether the connection's calls
// will carry a bearer token. Fails, before any network activity, with Protocol "bad endpoint:
// <transport error>" for an endpoint that does not parse, Transport "cannot apply TLS config for
// unix domain socket", Protocol "a bearer token requires TLS or a local endpoint: <endpoint>"
// when a token would travel in the clear to another machine, and Transport "transport error" for
// TLS settings without a CA certificate; then with Transport "transport error" when connecting
// fails or takes too long.
[[nodiscard]] ClientTask<std::shared_ptr<grpc::Channel>> connect_remote_channel(
    std::string endpoint, std::optional<peer::ChannelTlsSettings> tls, bool carries_token);

}  // namespace tavoro::client
