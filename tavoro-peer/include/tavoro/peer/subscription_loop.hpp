// The subscription task of a running peer: it reads the live stream, applies every item, and
// when the stream is lost, fails or falls silent, waits and reconnects, round robin over the
// configured endpoints with a doubling wait. It never ends by itself and reports nothing: every
// failure is dropped and answered by the next reconnect. Aborting the task stops it.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include "tavoro/peer/peer_config.hpp"
#include "tavoro/peer/peer_shared.hpp"
#include "tavoro/peer/sleeper.hpp"
#include "tavoro/peer/transactor_channel.hpp"

namespace tavoro::peer {

// The next wait after `delay`: twice it (exact on nanoseconds), at most `max`. A doubling beyond
// the range of Duration is a broken invariant (std::logic_error); configured delays never get
// there.
[[nodiscard]] Duration next_reconnect_delay(Duration delay, Duration max);

// The loop over `stream` (the stream the start took the handshake and backfill from), waiting
// through `sleeper`. Never returns except when cancelled.
asio::awaitable<void> run_subscription(std::shared_ptr<PeerShared> peer, SubscribeStream stream,
                                       SharedSleeper sleeper);

// The running peer's loop once its start has backfilled: run_subscription, keeping `peer` alive
// while it runs.
asio::awaitable<void> subscription_task(std::shared_ptr<PeerShared> peer, SubscribeStream stream,
                                        SharedSleeper sleeper);

}  // namespace tavoro::peer
