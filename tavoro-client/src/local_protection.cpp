#include "tavoro/client/local_protection.hpp"

#include <utility>

#include "tavoro/peer/connection_protection.hpp"

namespace tavoro::client {

ClientTask<peer::ProtectionState> local_protection_state(std::shared_ptr<peer::PeerShared> peer) {
  auto state = co_await peer::connection_protection_state(std::move(peer));
  if (!state) co_return std::unexpected(ClientError::peer(std::move(state).error()));
  co_return std::move(*state);
}

}  // namespace tavoro::client
