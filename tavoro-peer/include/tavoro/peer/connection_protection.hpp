// The protection state of a local connection: the one state every snapshot, view and operation of
// the connection reads and seals through.
#pragma once

#include <expected>
#include <memory>

#include <asio/awaitable.hpp>

#include "tavoro/peer/peer_error.hpp"
#include "tavoro/peer/peer_shared.hpp"
#include "tavoro/peer/protection_state.hpp"

namespace tavoro::peer {

// The connection's protection state, built from the configured class-key source and the current
// database value on the first call (see build_protection_state) and shared afterwards. Any number
// of callers may await it at once. Fails only with PeerError::Protocol "key identity must not be
// empty", storing nothing.
[[nodiscard]] asio::awaitable<std::expected<ProtectionState, PeerError>>
connection_protection_state(std::shared_ptr<PeerShared> peer);

}  // namespace tavoro::peer
