// The conversion of the embedded peer's errors into boundary errors.
#pragma once

#include "tavoro/ffi/boundary_error.hpp"
#include "tavoro/peer/peer_error.hpp"

namespace tavoro::ffi {

// `error` (consumed) as a boundary error; never fails. By variant:
//   Snapshot                        StorageError, the snapshot error's text
//   Transport                       ConnectionFailedError, the transport kind's fixed text only
//   Status                          by the status table, the status's display text, its code
//   Wire                            DecodeError, the codec's text
//   Protocol                        ProtocolError, the carried text (no "protocol error: ")
//   Closed                          ClosedError "connection closed"
//   TxForm, NoClassKey, Protection  TransactionError, the peer error's text
// Only a status carries a gRPC code.
[[nodiscard]] BoundaryError boundary_error_from_peer(peer::PeerError error);

}  // namespace tavoro::ffi
