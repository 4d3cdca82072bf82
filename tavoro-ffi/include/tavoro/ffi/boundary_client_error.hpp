// The conversion of a connection's or database backend's error into a boundary error.
#pragma once

#include "tavoro/client/client_error.hpp"
#include "tavoro/ffi/boundary_error.hpp"

namespace tavoro::ffi {

// `error` (consumed) as a boundary error; never fails. By variant:
//   Peer       as boundary_error_from_peer (boundary_peer_error.hpp)
//   Query      FuelExhaustedError "query fuel exhausted", or QueryError with the error's text
//   Status     by the status table, the status's display text, its code
//   Transport  ConnectionFailedError, the transport kind's fixed text only
//   Wire       DecodeError, the codec's text
//   Decode     DecodeError, the carried text
//   Protocol   ProtocolError, the carried text
// A status inside Peer and a Status are treated alike. Storage discovery reports each failed
// endpoint through this same conversion.
[[nodiscard]] BoundaryError boundary_error_from_client(client::ClientError error);

}  // namespace tavoro::ffi
