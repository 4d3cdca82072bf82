/*
 * Gives access to the state a running peer shares: the client under client_mutex_, the database
 * value under a shared lock on state_mutex, and the heartbeat interval through an atomic. Readers
 * get copies, so they hold no lock while using them.
 */
#include "tavoro/peer/peer_shared.hpp"

#include <limits>
#include <stdexcept>
#include <utility>

namespace tavoro::peer {

PeerShared::PeerShared(PeerConfig config, std::uint64_t applied_basis, PeerState state,
                       TransactorClient client, std::size_t active_endpoint)
    : config(std::move(config)),
      applied_basis(runtime::make_watch<std::uint64_t>(applied_basis).first),
      index_basis(runtime::make_watch<std::uint64_t>(0).first),
      active_endpoint(active_endpoint),
      state(std::move(state)),
      client_(std::move(client)) {}

TransactorClient PeerShared::client() const {
  std::lock_guard lock(client_mutex_);
  return client_;
}

void PeerShared::replace_client(TransactorClient client) {
  // The previous client is released outside the lock: it may hold the last channel reference.
  std::lock_guard lock(client_mutex_);
  // The parameter now holds the old client and is destroyed after the local lock guard.
  std::swap(client_, client);
}

db::Db current_db(const PeerShared& peer) {
  std::shared_lock lock(peer.state_mutex);
  if (!peer.state.db) throw std::logic_error("connection is initialized");
  return *peer.state.db;
}

std::optional<Duration> idle_timeout(const PeerShared& peer) {
  // A configured timeout wins over the one derived from the heartbeat.
  if (peer.config.idle_timeout) return peer.config.idle_timeout;
  const std::uint64_t interval = peer.heartbeat_interval_ms.load(std::memory_order_relaxed);
  if (interval == 0) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Three heartbeat intervals, saturating instead of wrapping: 10500 ms gives 31500 ms, that is 31
  // s and 500000000 ns.
  const std::uint64_t millis = interval > kMax / 3 ? kMax : interval * 3;
  return Duration{.seconds = millis / 1000,
                  .nanos = static_cast<std::uint32_t>(millis % 1000 * 1'000'000)};
}

}  // namespace tavoro::peer
