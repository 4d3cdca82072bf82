/*
 * Gets the peer's protection state through the cache cell that its connections share.
 */
#include "tavoro/peer/connection_protection.hpp"

#include <functional>

namespace tavoro::peer {

asio::awaitable<std::expected<ProtectionState, PeerError>> connection_protection_state(
    std::shared_ptr<PeerShared> peer) {
  // The reference stays valid: `peer` lives in this coroutine's frame across the await.
  std::function<db::Db()> current = [&peer] { return current_db(*peer); };
  auto state = co_await cached_protection_state(peer->protection_cell,
                                                peer->config.class_key_source, current);
  co_return state;
}

}  // namespace tavoro::peer
