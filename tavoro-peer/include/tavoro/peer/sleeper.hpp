// The waits of the subscription loop between reconnect attempts, behind an interface so that
// tests can see every wait asked for without spending the time.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include "tavoro/peer/peer_config.hpp"

namespace tavoro::peer {

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  // Suspends the task for `duration`. Cancelling the task ends the wait early.
  virtual asio::awaitable<void> sleep(Duration duration) = 0;
};

using SharedSleeper = std::shared_ptr<Sleeper>;

// The sleeper of running peers: a timer on the runtime. Cannot fail.
[[nodiscard]] SharedSleeper timer_sleeper();

}  // namespace tavoro::peer
