/*
 * Gives each transport error kind a fixed text; the return after the switch covers a value that
 * matches no enumerator, with the same words as Kind::Transport.
 */
#include "tavoro/peer/transport_error.hpp"

namespace tavoro::peer {

std::string TransportError::message() const {
  switch (kind) {
    case Kind::Transport:
      return "transport error";
    case Kind::InvalidUri:
      return "invalid URI";
    case Kind::InvalidUserAgent:
      return "user agent is not a valid header value";
    case Kind::TlsOnUnixSocket:
      return "cannot apply TLS config for unix domain socket";
  }
  return "transport error";
}

}  // namespace tavoro::peer
