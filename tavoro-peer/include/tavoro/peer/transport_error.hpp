// The error of opening a gRPC channel: a bad endpoint, TLS settings that do not apply, or a
// connection that could not be made. It carries no further detail, so its text never shows an
// address, a certificate or a token.
#pragma once

#include <cstdint>
#include <string>

namespace tavoro::peer {

struct TransportError {
  // The numeric values are the variants' stable tags.
  enum class Kind : std::uint8_t {
    Transport = 0,         // connecting failed, or the TLS settings cannot be built
    InvalidUri = 1,        // the endpoint text is not an endpoint
    InvalidUserAgent = 2,  // kept for the display table; this library sets no user agent
    TlsOnUnixSocket = 3,   // TLS settings given for a Unix-domain endpoint
  };

  Kind kind = Kind::Transport;

  [[nodiscard]] static TransportError transport() noexcept { return {Kind::Transport}; }
  [[nodiscard]] static TransportError invalid_uri() noexcept { return {Kind::InvalidUri}; }
  [[nodiscard]] static TransportError tls_on_unix_socket() noexcept {
    return {Kind::TlsOnUnixSocket};
  }

  // "transport error", "invalid URI", "user agent is not a valid header value" or "cannot apply
  // TLS config for unix domain socket".
  [[nodiscard]] std::string message() const;

  friend bool operator==(const TransportError&, const TransportError&) = default;
};

}  // namespace tavoro::peer
