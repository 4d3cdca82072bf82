// The waker the host hands to a plugin future's poll, and the signal it raises.
//
// A plugin may clone the waker, wake it and drop it from any thread, also after the host has lost
// interest in the future. Each clone is a small heap object holding a share of the signal, so the
// signal lives as long as the last clone, whoever holds it.
#pragma once

#include <cstdint>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include "tavoro/store_abi/store_plugin.h"

namespace tavoro::store_plugin {

// Raised by wakes, awaited by the host between polls. Wakes coalesce: several wakes before the
// next wait release one wait, and a wake that comes during a poll releases the wait after it.
class WakeSignal {
 public:
  explicit WakeSignal(const asio::any_io_executor& executor);

  // Thread-safe; never blocks.
  void raise();

  // Completes once raised since the last wait. Cancellable: a cancelled wait throws.
  asio::awaitable<void> wait();

 private:
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> channel_;
};

namespace detail {
// What a waker's data points at: one share of the signal.
struct WakerShare {
  std::shared_ptr<WakeSignal> signal;
};
}  // namespace detail

// The waker of one host-side future: `waker()` is borrowed by each poll; clones the plugin makes
// share the signal.
class HostWaker {
 public:
  explicit HostWaker(std::shared_ptr<WakeSignal> signal);
  ~HostWaker() = default;
  HostWaker(const HostWaker&) = delete;
  HostWaker& operator=(const HostWaker&) = delete;

  [[nodiscard]] const tavoro_waker* waker() const { return &waker_; }

 private:
  // The borrowed waker is not a clone: its data is this member, which outlives every poll it is
  // lent to. Plugins only ever consume or drop their own clones.
  detail::WakerShare share_;
  tavoro_waker waker_;
};

// Waker clones a plugin holds now. For tests.
[[nodiscard]] std::uint64_t live_waker_clones();

}  // namespace tavoro::store_plugin
