/*
 * Builds the authorization value for a token and decides whether a channel may carry it.
 */
#include "tavoro/peer/bearer_token.hpp"

#include <algorithm>

namespace tavoro::peer {

std::optional<std::string> bearer_header_value(std::string_view token) {
  std::string value = "Bearer ";
  value += token;
  const bool sendable = std::ranges::all_of(value, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    // Printable ASCII only: one tab, line break or byte above 126 refuses the whole token; nothing
    // is stripped or escaped.
    return byte >= 32 && byte <= 126;
  });
  if (!sendable) return std::nullopt;
  return value;
}

std::expected<std::optional<std::string>, GrpcStatus> attach_bearer_token(
    const std::optional<std::string>& token) {
  // No token is a success holding nothing, distinct from the error below.
  if (!token) return std::optional<std::string>{};
  auto value = bearer_header_value(*token);
  if (!value)
    return std::unexpected(GrpcStatus{kStatusInternal, std::string(kInvalidTokenMessage)});
  return value;
}

bool token_may_travel(const Endpoint& endpoint, bool tls) {
  return tls || endpoint.is_local();
}

}  // namespace tavoro::peer
