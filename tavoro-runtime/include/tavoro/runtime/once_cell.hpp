// A value computed once, asynchronously, on first need, then shared by every caller.
#pragma once

#include <atomic>
#include <expected>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>

#include "tavoro/runtime/async_mutex.hpp"

namespace tavoro::runtime {

namespace detail {
template <class A>
struct AwaitableValue;
template <class T, class E>
struct AwaitableValue<asio::awaitable<T, E>> {
  using type = T;
};
template <class Init>
using InitError = typename AwaitableValue<std::invoke_result_t<Init&>>::type::error_type;
}  // namespace detail

// Concurrent first callers wait for the one that initialises; an initialiser that fails (or is
// cancelled, or throws) stores nothing, and the next caller tries again. T should be cheap to
// copy: every caller receives a copy.
template <class T>
class OnceCell {
 public:
  // The value, running `init` (a callable returning awaitable<T>) if nothing is stored yet.
  template <class Init>
  asio::awaitable<T> get_or_init(Init init) {
    if (ready_.load(std::memory_order_acquire)) co_return *value_;
    AsyncMutexGuard guard = co_await mutex_.lock();
    if (!value_) {
      value_.emplace(co_await init());
      ready_.store(true, std::memory_order_release);
    }
    co_return *value_;
  }

  // Like get_or_init with a fallible initialiser (returning awaitable<std::expected<T, E>>): its
  // error is handed to this caller and nothing is stored.
  template <class Init>
  asio::awaitable<std::expected<T, detail::InitError<Init>>> get_or_try_init(Init init) {
    if (ready_.load(std::memory_order_acquire)) co_return *value_;
    AsyncMutexGuard guard = co_await mutex_.lock();
    if (!value_) {
      auto result = co_await init();
      if (!result) co_return std::unexpected(std::move(result).error());
      value_.emplace(std::move(*result));
      ready_.store(true, std::memory_order_release);
    }
    co_return *value_;
  }

  // The value if it is stored.
  [[nodiscard]] std::optional<T> get() const {
    if (!ready_.load(std::memory_order_acquire)) return std::nullopt;
    return *value_;
  }

 private:
  AsyncMutex mutex_;
  std::optional<T> value_;  // written once under mutex_, then read-only; published by ready_
  std::atomic<bool> ready_{false};
};

}  // namespace tavoro::runtime
