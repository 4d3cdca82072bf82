// Running a blocking closure on the blocking pool as an awaitable.
#pragma once

#include <atomic>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/defer.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "tavoro/runtime/executor.hpp"

namespace tavoro::runtime {

// Why a blocking task gave no result: the closure ended by throwing. Callers report it inside
// their own error, which says that a blocking task failed.
struct BlockingTaskError {
  std::string message;  // the failure's own text ("unknown failure" for a non-exception)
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

// Decides which side delivers a blocking job's result. The awaiting side watches the job for a
// short while: most jobs (one file read) end within microseconds, and resuming the coroutine on
// the thread that is already running it is far cheaper than posting it to a sleeping worker. If
// the job takes longer, the awaiting side gives its thread back and the job posts the result.
// Each side calls its function once; whichever comes second delivers.
class Handoff {
 public:
  // Job side, after storing the result: true when the awaiting side has stopped watching, so the
  // job delivers.
  [[nodiscard]] bool job_finished() noexcept {
    return state_.exchange(kFinished, std::memory_order_acq_rel) == kGivenUp;
  }
  // Awaiting side: true when the job finished while it watched, so the awaiting side delivers.
  [[nodiscard]] bool watch_job() noexcept;

 private:
  enum State : int { kRunning, kFinished, kGivenUp };
  std::atomic<int> state_{kRunning};
};

// What the job and the awaiting side share: the handoff, the result slot and the handler.
template <class Handler, class R>
struct BlockingCall {
  explicit BlockingCall(Handler h, bool owns_slot = false)
      : owns_slot(owns_slot),
        handler(std::move(h)),
        work(asio::make_work_guard(asio::get_associated_executor(handler))) {}

  // Resumes the awaiting coroutine on its own executor. `defer` when the awaiting side delivers:
  // it is already running on that executor, so the resumption queues behind the current handler
  // on the same thread instead of waking another one.
  void deliver(bool from_awaiting_side) {
    auto ex = work.get_executor();
    auto resume = [handler = std::move(handler), result = std::move(*result),
                   owns_slot = owns_slot]() mutable {
      // Runs on the handler's executor, where the cancellation signal is emitted, so the
      // cancellation handler is never removed while it runs.
      if (owns_slot) asio::get_associated_cancellation_slot(handler).clear();
      std::move(handler)(std::move(result));
    };
    if (from_awaiting_side) {
      asio::defer(ex, std::move(resume));
    } else {
      asio::post(ex, std::move(resume));
    }
    work.reset();
  }

  // True when a cancellation handler was installed in the handler's slot for this call.
  bool owns_slot;
  Handoff handoff;
  std::optional<BlockingResult<R>> result;
  Handler handler;
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
};

// Submits `job` and arranges for `handler` to receive its result.
template <class R, class Handler, class F>
void start_blocking(Handler handler, F job, bool owns_slot) {
  auto call = std::make_shared<BlockingCall<Handler, R>>(std::move(handler), owns_slot);
  submit_blocking([job = std::move(job), call]() mutable {
    call->result.emplace(invoke_catching(job));
    if (call->handoff.job_finished()) call->deliver(/*from_awaiting_side=*/false);
  });
  if (call->handoff.watch_job()) call->deliver(/*from_awaiting_side=*/true);
}

}  // namespace detail

// Runs `fn` on the blocking pool and resumes the awaiting coroutine on its own executor with the
// closure's result, or with BlockingTaskError when the closure threw. Lazy: nothing is submitted
// before the first await. Once submitted the closure always runs to its end; if the awaiting
// coroutine is gone by then, the result is dropped. `fn` is moved to the pool thread, so it must
// own everything it uses. The awaiting worker watches the job for some microseconds before it
// gives its thread back, so a short job costs no thread wake-up on either side.
template <class F, class R = std::invoke_result_t<F&>>
asio::awaitable<BlockingResult<R>> spawn_blocking(F fn) {
  auto initiate = [](auto handler, F job) {
    detail::start_blocking<R>(std::move(handler), std::move(job), /*owns_slot=*/false);
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(BlockingResult<R>)>(
      initiate, asio::use_awaitable, std::move(fn));
}

// As spawn_blocking, but a cancellation of the awaiting coroutine while the closure runs calls
// `on_cancel` (on the thread that cancels, so it must be thread-safe and quick, such as raising
// a flag the closure checks). The closure still runs to its end and the coroutine resumes with
// its result: a closure that stops early gives its thread back at once. `on_cancel` is called at
// most once per cancellation and never after the coroutine resumed.
template <class F, class C, class R = std::invoke_result_t<F&>>
asio::awaitable<BlockingResult<R>> spawn_blocking_cancellable(F fn, C on_cancel) {
  auto initiate = [](auto handler, F job, C cancel) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    const bool owns_slot = slot.is_connected();
    if (owns_slot)
      slot.assign([cancel = std::move(cancel)](asio::cancellation_type) mutable { cancel(); });
    detail::start_blocking<R>(std::move(handler), std::move(job), owns_slot);
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(BlockingResult<R>)>(
      initiate, asio::use_awaitable, std::move(fn), std::move(on_cancel));
}

}  // namespace tavoro::runtime
