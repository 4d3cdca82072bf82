// TLS for the peer's gRPC channels: the options a caller gives, and the channel settings made
// from them. Only the CA certificate given here is ever trusted: no system trust store and no
// built-in root list.
#pragma once

#include <optional>
#include <string>

namespace tavoro::peer {

struct TlsOptions {
  std::optional<std::string> ca;      // a CA certificate in PEM text form
  std::optional<std::string> domain;  // server name to verify and send instead of the host
};

// The TLS settings of one channel. Made only by client_tls_config; a plain value, copied into
// every channel that uses it.
class ChannelTlsSettings {
 public:
  // The trusted CA certificates in PEM, taken as given (parsed only when a channel applies
  // them); none: no authority is trusted, so no server can be verified.
  [[nodiscard]] const std::optional<std::string>& ca_pem() const noexcept { return ca_pem_; }
  // The server name override; none: the endpoint's host.
  [[nodiscard]] const std::optional<std::string>& server_name() const noexcept {
    return server_name_;
  }

  friend bool operator==(const ChannelTlsSettings&, const ChannelTlsSettings&) = default;

 private:
  friend ChannelTlsSettings client_tls_config(TlsOptions options);
  ChannelTlsSettings() = default;

  std::optional<std::string> ca_pem_;
  std::optional<std::string> server_name_;
};

// The channel settings for `options`: trusting `ca` alone when given (nothing otherwise), and
// verifying `domain` instead of the endpoint's host when given. Cannot fail.
[[nodiscard]] ChannelTlsSettings client_tls_config(TlsOptions options);

}  // namespace tavoro::peer
