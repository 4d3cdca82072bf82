#include "tavoro/client/local_protection.hpp"

#include <utility>

#include "tavoro/peer/connection_protection.hpp"

namespace tavoro::client {

ClientTask<peer::ProtectionState> local_protection_state(std::shared_ptr<peer::PeerShared> peer) {
  // Once built, the state is read from its cell directly: every read of the connection asks for
  // it, and the way through the cell's initialiser costs a chain of coroutine frames each time.
  if (auto built = peer->protection_cell.get()) co_return *std::move(built);
  auto state = co_await peer::connection_protection_state(std::move(peer));
  if (!state) co_return std::unexpected(ClientError::peer(std::move(state).error()));
  co_return std::move(*state);
}

}  // namespace tavoro::client
