// Running a coroutine to completion from plain synchronous code (tests, synchronous callers).
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>

#include "tavoro/runtime/executor.hpp"

namespace tavoro::runtime {

// Runs `operation` on the runtime and blocks the calling thread until it ends: its result, or
// its exception rethrown. When `limit` is given and passes first, the process is ended with a
// message: the operation may still use the caller's stack, so returning would not be safe.
// REQUIRES: not called on a runtime worker thread.
template <class T>
T block_on(asio::awaitable<T> operation,
           std::optional<std::chrono::steady_clock::duration> limit = std::nullopt) {
  std::optional<T> result;
  auto body = [](asio::awaitable<T> op, std::optional<T>& out) -> asio::awaitable<void> {
    out.emplace(co_await std::move(op));
  };
  std::promise<void> finished;
  std::future<void> done = finished.get_future();
  // On a strand, as `spawn` does: operations that race a timer or another branch (with_timeout,
  // ||) emit and clear cancellation signals from their own handlers, and those signals are safe
  // only when every such handler runs on one strand.
  asio::co_spawn(asio::make_strand(executor()), body(std::move(operation), result),
                 [&finished](std::exception_ptr failure) {
                   if (failure) {
                     finished.set_exception(failure);
                   } else {
                     finished.set_value();
                   }
                 });
  if (limit && done.wait_for(*limit) == std::future_status::timeout) {
    std::fputs("block_on: operation did not finish in time\n", stderr);
    std::abort();
  }
  done.get();
  return std::move(*result);
}

inline void block_on(asio::awaitable<void> operation,
                     std::optional<std::chrono::steady_clock::duration> limit = std::nullopt) {
  auto body = [](asio::awaitable<void> op) -> asio::awaitable<int> {
    co_await std::move(op);
    co_return 0;
  };
  block_on(body(std::move(operation)), limit);
}

}  // namespace tavoro::runtime
