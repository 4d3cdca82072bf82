// How the memory and directory-tree stores run an operation: its closure (which owns copies of
// everything it uses) goes to the blocking pool, and a failed blocking task becomes the store's
// BlockingTaskFailed.
#pragma once

#include <type_traits>
#include <utility>

#include "tavoro/runtime/blocking.hpp"
#include "tavoro/store/store.hpp"

namespace tavoro::store {

template <class F, class R = std::invoke_result_t<F&>>
asio::awaitable<R> run_store_task(F closure) {
  auto outcome = co_await runtime::spawn_blocking(std::move(closure));
  if (!outcome) {
    co_return std::unexpected(StoreError::blocking_task_failed(outcome.error().message));
  }
  co_return std::move(*outcome);
}

}  // namespace tavoro::store
