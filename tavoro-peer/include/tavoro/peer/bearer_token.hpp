// The bearer token of a channel: how it travels ("authorization: Bearer <token>" on every
// request) and when it may not.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tavoro/peer/endpoint.hpp"
#include "tavoro/peer/grpc_status.hpp"

namespace tavoro::peer {

inline constexpr std::string_view kAuthorizationHeader = "authorization";
inline constexpr std::string_view kInvalidTokenMessage = "token is not valid metadata";

// "Bearer <token>", or none when a byte of that value lies outside 32 to 126: gRPC cannot send
// such a header value (it would stop the process and print the value, token included).
[[nodiscard]] std::optional<std::string> bearer_header_value(std::string_view token);

// What one outgoing request carries for `token`: nothing without a token, else the value of the
// "authorization" header. A token that cannot be sent fails the request with status 13
// "token is not valid metadata" before anything is sent. Never prints the token.
[[nodiscard]] std::expected<std::optional<std::string>, GrpcStatus> attach_bearer_token(
    const std::optional<std::string>& token);

// Whether a channel to `endpoint` may carry a bearer token: over TLS, over a Unix socket, or to
// a host that is this machine. A token is never sent in the clear across a network.
[[nodiscard]] bool token_may_travel(const Endpoint& endpoint, bool tls);

}  // namespace tavoro::peer
