// Drives a plugin future from a host coroutine: the plugin operation is called on the first
// resumption (so the host's awaitable stays lazy), polled at once, and polled again each time the
// plugin wakes the waker, until it answers ready or panicked.
//
// Abandoning the coroutine (cancellation, or destroying it while it waits) drops the plugin future
// before ready, which tells the plugin to cancel the operation. No lock is held while polling.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>

#include "host_waker.hpp"
#include "tavoro/core/message.hpp"
#include "tavoro/store_abi/store_plugin.h"

namespace tavoro::store_plugin {

// The text of the broken invariant a panicked plugin future ends its operation with.
inline constexpr std::string_view kFuturePanicked = "FFI future panicked";

namespace detail {

// Owns a plugin future until it is dropped, on every path.
template <class Future>
class HeldFuture {
 public:
  explicit HeldFuture(Future future) : future_(future) {}
  HeldFuture(const HeldFuture&) = delete;
  HeldFuture& operator=(const HeldFuture&) = delete;
  ~HeldFuture() { drop(); }

  template <class Out>
  std::uint8_t poll(const tavoro_poll_context* cx, Out* out) {
    return future_.poll(future_.obj, cx, out);
  }
  void drop() {
    if (!dropped_) future_.drop(future_.obj);
    dropped_ = true;
  }

 private:
  Future future_;
  bool dropped_ = false;
};

[[noreturn]] inline void fail_poll_answer(std::uint8_t answer) {
  if (answer == TAVORO_POLL_PANICKED) throw std::logic_error(std::string(kFuturePanicked));
  throw std::logic_error(
      core::render_message("storage plugin future answered {} to poll", unsigned{answer}));
}

}  // namespace detail

// Calls `start()` (which makes the plugin future of type Future) and drives the future to its
// value of type Out, which the caller then owns. A panicked future throws std::logic_error with
// kFuturePanicked, after the future has been dropped.
// REQUIRES: `start` returns a future whose poll writes an Out; it may throw (a missing operation).
template <class Future, class Out, class Start>
asio::awaitable<Out> drive_future(Start start) {
  auto signal = std::make_shared<WakeSignal>(co_await asio::this_coro::executor);
  HostWaker waker(signal);
  const tavoro_poll_context cx{waker.waker()};
  detail::HeldFuture<Future> future(start());
  for (;;) {
    Out out{};
    std::uint8_t answer = future.poll(&cx, &out);
    if (answer == TAVORO_POLL_READY) {
      future.drop();
      co_return out;
    }
    if (answer != TAVORO_POLL_PENDING) {
      future.drop();
      detail::fail_poll_answer(answer);
    }
    co_await signal->wait();
  }
}

}  // namespace tavoro::store_plugin
