// Applying one item of the subscription stream to a peer.
#pragma once

#include <expected>

#include "tavoro/peer/peer_error.hpp"
#include "tavoro/peer/peer_shared.hpp"
#include "tavoro/v1/transactor.pb.h"

namespace tavoro::peer {

// The attribute of a transaction's instant in the bootstrap schema.
inline constexpr std::uint64_t kTxInstantAttribute = 50;

// Applies `item` to `peer`. A transaction report above the database value's basis is decoded
// into the state's interner and applied under the state lock; its instant is recorded, and only
// after the lock is released does `applied_basis` publish its t. A report at or below the basis
// changes nothing. An index basis replaces `index_basis` (also a lower one). Handshakes,
// heartbeats and empty items change nothing. Failures: Protocol "report before handshake" when
// the peer has no database value yet; the Wire error for datoms that do not decode (the value,
// the instants and the watches stay unchanged). REQUIRES: not called concurrently for one peer.
[[nodiscard]] std::expected<void, PeerError> apply_subscribe_item(PeerShared& peer,
                                                                  const v1::SubscribeItem& item);

}  // namespace tavoro::peer
