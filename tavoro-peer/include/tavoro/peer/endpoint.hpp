// Endpoint texts: where a gRPC channel connects. Either a Unix-domain socket ("unix://<path>" or
// "unix:<path>") or a URI with a scheme, a host and an optional port
// ("http://127.0.0.1:4334", "https://[::1]", "https://tx.example:443").
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "tavoro/peer/transport_error.hpp"

namespace tavoro::peer {

struct Endpoint {
  enum class Kind : std::uint8_t { Tcp = 0, UnixSocket = 1 };

  Kind kind = Kind::Tcp;
  // What the gRPC stack connects to.
  std::string target;
  // The request authority to send instead of the one gRPC derives from the target; set for Unix
  // sockets, whose path is no authority.
  std::string authority_override;
  // Tcp: the URI's host (an IPv6 literal without its brackets) and port (the URI's, else 443
  // for "https" and 80 for any other scheme).
  std::string host;
  std::uint16_t port = 0;
  // UnixSocket: the socket path, unchecked (it may be empty or relative).
  std::string socket_path;

  // True for a Unix socket and for a host that can only be this machine: "localhost", an
  // address in 127.0.0.0/8, or ::1.
  [[nodiscard]] bool is_local() const;
};

// The endpoint that `text` names, or TransportError::invalid_uri when it is not UTF-8, or
// neither a "unix:" endpoint nor a URI with a scheme and a non-empty host (user information,
// a bad port or a character a URI cannot hold are refused). A socket path is not checked here:
// a wrong one fails when the channel connects.
[[nodiscard]] std::expected<Endpoint, TransportError> parse_endpoint(std::string text);

}  // namespace tavoro::peer
