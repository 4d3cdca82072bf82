// A watch channel: one sender publishes successive values, any number of receivers see the latest
// one and can wait for it to change. Intermediate values may be skipped; the latest never is.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "tavoro/runtime/executor.hpp"

namespace tavoro::runtime {

namespace detail {

// Wakes one receiver. It holds at most one token: a receiver that was woken twice before it
// looked needs to look only once.
// (The token carries a dummy flag: this asio cannot instantiate a channel of error codes alone.)
using WatchWakeup = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

template <class T>
struct WatchShared {
  explicit WatchShared(T initial) : value(std::move(initial)) {}

  // Called without `mutex` held: waking posts the receiver's resumption, but it must never be able
  // to run under our lock.
  static void wake_all(const std::vector<std::shared_ptr<WatchWakeup>>& wakeups) {
    for (const auto& wakeup : wakeups)
      wakeup->try_send(asio::error_code{}, true);
  }

  std::vector<std::shared_ptr<WatchWakeup>> live_wakeups() {
    std::vector<std::shared_ptr<WatchWakeup>> live;
    std::erase_if(receivers, [&](const auto& weak) {
      auto strong = weak.lock();
      if (!strong) return true;
      live.push_back(std::move(strong));
      return false;
    });
    return live;
  }

  std::mutex mutex;
  T value;                                            // GUARDED_BY(mutex)
  std::uint64_t version = 0;                          // GUARDED_BY(mutex)
  bool sender_gone = false;                           // GUARDED_BY(mutex)
  std::vector<std::weak_ptr<WatchWakeup>> receivers;  // GUARDED_BY(mutex)
};

}  // namespace detail

template <class T>
class WatchReceiver {
 public:
  explicit WatchReceiver(std::shared_ptr<detail::WatchShared<T>> shared)
      : shared_(std::move(shared)), wakeup_(std::make_shared<detail::WatchWakeup>(executor(), 1)) {
    std::lock_guard lock(shared_->mutex);
    seen_ = shared_->version;
    shared_->receivers.push_back(wakeup_);
  }
  // A copy is a new receiver that has seen what the original has seen.
  WatchReceiver(const WatchReceiver& other) : WatchReceiver(other.shared_) { seen_ = other.seen_; }
  WatchReceiver(WatchReceiver&&) noexcept = default;

  // A copy of the latest value. T should be cheap to copy.
  [[nodiscard]] T borrow() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->value;
  }

  // Waits until a value newer than the last one this receiver saw is published, and marks it
  // seen. False when the sender is gone and nothing newer will come.
  asio::awaitable<bool> changed() {
    for (;;) {
      {
        std::lock_guard lock(shared_->mutex);
        if (shared_->version != seen_) {
          seen_ = shared_->version;
          co_return true;
        }
        if (shared_->sender_gone) co_return false;
      }
      asio::error_code ec;
      co_await wakeup_->async_receive(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  // Waits until the latest value satisfies `pred` and returns it; none when the sender is gone
  // first.
  template <class Pred>
  asio::awaitable<std::optional<T>> wait_for(Pred pred) {
    for (;;) {
      T current = borrow();
      if (pred(current)) co_return current;
      if (!co_await changed()) co_return std::nullopt;
    }
  }

 private:
  std::shared_ptr<detail::WatchShared<T>> shared_;
  std::shared_ptr<detail::WatchWakeup> wakeup_;
  std::uint64_t seen_ = 0;
};

template <class T>
class WatchSender {
 public:
  explicit WatchSender(std::shared_ptr<detail::WatchShared<T>> shared)
      : shared_(std::move(shared)) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&&) = delete;
  ~WatchSender() {
    if (!shared_) return;
    std::vector<std::shared_ptr<detail::WatchWakeup>> wakeups;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->sender_gone = true;
      wakeups = shared_->live_wakeups();
    }
    detail::WatchShared<T>::wake_all(wakeups);
  }

  // Publishes `value` and wakes every receiver waiting for a change.
  void send(T value) {
    std::vector<std::shared_ptr<detail::WatchWakeup>> wakeups;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->value = std::move(value);
      ++shared_->version;
      wakeups = shared_->live_wakeups();
    }
    detail::WatchShared<T>::wake_all(wakeups);
  }

  // A copy of the latest value.
  [[nodiscard]] T borrow() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->value;
  }

  // A new receiver that has seen the current value.
  [[nodiscard]] WatchReceiver<T> subscribe() const { return WatchReceiver<T>(shared_); }

 private:
  std::shared_ptr<detail::WatchShared<T>> shared_;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto shared = std::make_shared<detail::WatchShared<T>>(std::move(initial));
  WatchReceiver<T> receiver(shared);
  return {WatchSender<T>(std::move(shared)), std::move(receiver)};
}

}  // namespace tavoro::runtime
