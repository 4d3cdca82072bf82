/*
 * Moves the caller's CA and domain into channel TLS settings and leaves any other setting at its
 * default.
 */
#include "tavoro/peer/tls_options.hpp"

#include <utility>

namespace tavoro::peer {

ChannelTlsSettings client_tls_config(TlsOptions options) {
  ChannelTlsSettings settings;
  settings.ca_pem_ = std::move(options.ca);
  settings.server_name_ = std::move(options.domain);
  return settings;
}

}  // namespace tavoro::peer
