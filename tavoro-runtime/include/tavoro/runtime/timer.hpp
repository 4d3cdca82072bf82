// Timers and deadlines for tasks.
#pragma once

#include <chrono>
#include <optional>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace tavoro::runtime {

// Suspends the task for `duration`. Cancelling the task ends the wait early.
inline asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// Runs `operation` with a time limit: its result, or none when `limit` passed first (the
// operation is then cancelled; it must own what it uses).
template <class T>
asio::awaitable<std::optional<T>> with_timeout(std::chrono::steady_clock::duration limit,
                                               asio::awaitable<T> operation) {
  using namespace asio::experimental::awaitable_operators;
  // Wrapped so that the racing operation yields a default-constructible result.
  auto wrapped = [](asio::awaitable<T> op) -> asio::awaitable<std::optional<T>> {
    co_return co_await std::move(op);
  };
  auto outcome = co_await (wrapped(std::move(operation)) || sleep_for(limit));
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  co_return std::nullopt;
}

}  // namespace tavoro::runtime
