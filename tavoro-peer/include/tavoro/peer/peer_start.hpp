// Starting an embedded peer: open a subscription on the first transactor endpoint that takes one,
// install its handshake, apply the backfill up to the transactor's basis, then spawn the
// subscription task. When the start returns, the peer holds a complete database value.
#pragma once

#include <expected>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "tavoro/db/db.hpp"
#include "tavoro/peer/peer_config.hpp"
#include "tavoro/peer/peer_error.hpp"
#include "tavoro/peer/peer_shared.hpp"
#include "tavoro/peer/sleeper.hpp"
#include "tavoro/runtime/task.hpp"

namespace tavoro::peer {

// A started peer: its shared state and the handle of its subscription task. Held by shared
// reference by the local connection and its database values; releasing the last holder aborts
// the task first, then releases the shared state (the task's own reference goes when it ends).
class RunningPeer {
 public:
  RunningPeer(std::shared_ptr<PeerShared> shared, runtime::TaskHandle subscription);
  ~RunningPeer();
  RunningPeer(const RunningPeer&) = delete;
  RunningPeer& operator=(const RunningPeer&) = delete;

  [[nodiscard]] const std::shared_ptr<PeerShared>& shared() const noexcept { return shared_; }
  [[nodiscard]] const runtime::TaskHandle& subscription() const noexcept { return subscription_; }

 private:
  std::shared_ptr<PeerShared> shared_;
  runtime::TaskHandle subscription_;
};

using SharedRunningPeer = std::shared_ptr<RunningPeer>;

// Starts a peer for `config`; the subscription loop waits through `sleeper`. With a segment
// source, the published snapshot is loaded first (load_published_snapshot, with the database and
// key source of the configuration) and the peer starts from it, at its basis; without one, or
// when nothing is published, the peer starts from the transactor alone. Failures: Protocol
// "no endpoints configured" before anything else; the snapshot load's error, before any
// transactor is contacted; when every endpoint fails to open a
// subscription (or answers the call with a status), the last endpoint's error (Transport,
// Protocol "bad endpoint: {}", Status), with no wait between endpoints and no second pass; then,
// without trying another endpoint, the errors of install_handshake; in the backfill, the Status
// error, Protocol "subscription ended during backfill", or the error of apply_subscribe_item.
// Dropping the operation releases everything it holds; no task runs before it succeeds.
[[nodiscard]] asio::awaitable<std::expected<SharedRunningPeer, PeerError>> start_peer(
    PeerConfig config, SharedSleeper sleeper = timer_sleeper());

// As start_peer, from a database value already loaded: the applied basis starts at its basis
// and the subscription asks for what follows it (none: an empty peer whose first handshake
// builds the value).
[[nodiscard]] asio::awaitable<std::expected<SharedRunningPeer, PeerError>> start_peer_from(
    PeerConfig config, std::optional<db::Db> snapshot, SharedSleeper sleeper = timer_sleeper());

}  // namespace tavoro::peer
