// An async mutex: waiting for it suspends the task instead of blocking its thread, so it may be
// held across co_await. Waiters are served in order.
#pragma once

#include <memory>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>

#include "tavoro/runtime/executor.hpp"

namespace tavoro::runtime {

// A channel with room for one token stands for the mutex: sending the token takes the lock
// (waiting while the token is in), receiving it releases the lock and admits the next waiter.
// (The token carries a dummy flag: this asio cannot instantiate a channel of error codes alone.)
using AsyncMutexToken = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

// Holds the lock; unlocks when destroyed. Movable.
class AsyncMutexGuard {
 public:
  AsyncMutexGuard() = default;
  explicit AsyncMutexGuard(std::shared_ptr<AsyncMutexToken> token) : token_(std::move(token)) {}
  AsyncMutexGuard(AsyncMutexGuard&&) noexcept = default;
  AsyncMutexGuard& operator=(AsyncMutexGuard&& other) noexcept {
    unlock();
    token_ = std::move(other.token_);
    return *this;
  }
  ~AsyncMutexGuard() { unlock(); }

  void unlock() {
    if (auto token = std::move(token_)) token->try_receive([](asio::error_code, bool) {});
  }

 private:
  std::shared_ptr<AsyncMutexToken> token_;
};

class AsyncMutex {
 public:
  AsyncMutex() : token_(std::make_shared<AsyncMutexToken>(executor(), 1)) {}

  // Waits for the lock. A waiter cancelled while it waits does not take the lock.
  asio::awaitable<AsyncMutexGuard> lock() {
    co_await token_->async_send(asio::error_code{}, true, asio::use_awaitable);
    co_return AsyncMutexGuard(token_);
  }

 private:
  std::shared_ptr<AsyncMutexToken> token_;
};

}  // namespace tavoro::runtime
