// Running a blocking closure on the blocking pool as an awaitable.
#pragma once

#include <exception>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "tavoro/runtime/executor.hpp"

namespace tavoro::runtime {

// Why a blocking task gave no result: the closure ended by throwing.
struct BlockingTaskError {
  std::string message;  // "blocking task failed: " and the failure's own text
};

template <class T>
using BlockingResult = std::expected<T, BlockingTaskError>;

namespace detail {

[[nodiscard]] std::string describe_failure(std::exception_ptr failure);

template <class F, class R = std::invoke_result_t<F&>>
BlockingResult<R> invoke_catching(F& fn) noexcept {
  try {
    if constexpr (std::is_void_v<R>) {
      fn();
      return {};
    } else {
      return fn();
    }
  } catch (...) {
    return std::unexpected(BlockingTaskError{describe_failure(std::current_exception())});
  }
}

}  // namespace detail

// Runs `fn` on the blocking pool and resumes the awaiting coroutine on its own executor with the
// closure's result, or with BlockingTaskError when the closure threw. Lazy: nothing is submitted
// before the first await. Once submitted the closure always runs to its end; if the awaiting
// coroutine is gone by then, the result is dropped. `fn` is moved to the pool thread, so it must
// own everything it uses.
template <class F, class R = std::invoke_result_t<F&>>
asio::awaitable<BlockingResult<R>> spawn_blocking(F fn) {
  auto initiate = [](auto handler, F job) {
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    submit_blocking(
        [job = std::move(job), handler = std::move(handler), work = std::move(work)]() mutable {
          BlockingResult<R> result = detail::invoke_catching(job);
          auto ex = work.get_executor();
          asio::post(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
          });
        });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(BlockingResult<R>)>(
      initiate, asio::use_awaitable, std::move(fn));
}

}  // namespace tavoro::runtime
