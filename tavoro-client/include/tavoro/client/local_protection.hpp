// The protection state a local database backend reads through: the connection's one state.
#pragma once

#include <memory>

#include "tavoro/client/client_task.hpp"
#include "tavoro/peer/peer_shared.hpp"
#include "tavoro/peer/protection_state.hpp"

namespace tavoro::client {

// The connection's protection state (peer::connection_protection_state on the peer that the
// local backend holds), its failure as ClientError::Peer.
[[nodiscard]] ClientTask<peer::ProtectionState> local_protection_state(
    std::shared_ptr<peer::PeerShared> peer);

}  // namespace tavoro::client
