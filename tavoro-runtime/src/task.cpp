#include "tavoro/runtime/task.hpp"

#include <exception>
#include <memory>
#include <system_error>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include "tavoro/runtime/executor.hpp"

namespace tavoro::runtime {

struct TaskState {
  TaskState(asio::any_io_executor executor, std::shared_ptr<asio::io_context> own_context)
      : executor(std::move(executor)),
        own_context(std::move(own_context)),
        outcome(std::make_shared<detail::WatchShared<std::optional<TaskOutcome>>>(std::nullopt)) {}

  // A strand of the workers, or the executor of `own_context`.
  asio::any_io_executor executor;
  // The event loop of a task that has a thread of its own; kept for as long as anything may
  // still post to it.
  std::shared_ptr<asio::io_context> own_context;
  // Emitted only on `executor`: cancellation signals are not thread-safe.
  asio::cancellation_signal abort_signal;
  WatchSender<std::optional<TaskOutcome>> outcome;
};

namespace {

TaskOutcome outcome_of(std::exception_ptr failure) {
  if (!failure) return {TaskOutcome::Kind::Completed, {}};
  try {
    std::rethrow_exception(failure);
  } catch (const std::system_error& e) {
    if (e.code() == asio::error::operation_aborted) return {TaskOutcome::Kind::Aborted, {}};
    return {TaskOutcome::Kind::Failed, e.what()};
  } catch (const std::exception& e) {
    return {TaskOutcome::Kind::Failed, e.what()};
  } catch (...) {
    return {TaskOutcome::Kind::Failed, "unknown failure"};
  }
}

}  // namespace

TaskHandle::TaskHandle(std::shared_ptr<TaskState> state)
    : state_(std::move(state)), outcome_(state_->outcome.subscribe()) {}

void TaskHandle::abort() const {
  // Weak: once the task has ended nothing holds the state but handles, and an abort that a
  // finished task's event loop never runs must not keep that loop alive through the state.
  asio::post(state_->executor, [weak = std::weak_ptr<TaskState>(state_)] {
    if (auto state = weak.lock()) state->abort_signal.emit(asio::cancellation_type::terminal);
  });
}

asio::awaitable<TaskOutcome> TaskHandle::join() const {
  WatchReceiver<std::optional<TaskOutcome>> outcome = outcome_;
  auto done = co_await outcome.wait_for([](const auto& value) { return value.has_value(); });
  // The handle keeps the sender alive, so the wait ends only with an outcome.
  co_return done ? **done : TaskOutcome{TaskOutcome::Kind::Failed, "task vanished"};
}

bool TaskHandle::finished() const {
  return outcome_.borrow().has_value();
}

namespace {

TaskHandle spawn_with(std::shared_ptr<TaskState> state, asio::awaitable<void> task) {
  TaskHandle handle(state);
  const asio::any_io_executor executor = state->executor;
  asio::co_spawn(
      executor, std::move(task),
      asio::bind_cancellation_slot(state->abort_signal.slot(), [state](std::exception_ptr failure) {
        state->outcome.send(outcome_of(failure));
      }));
  return handle;
}

}  // namespace

TaskHandle spawn(asio::awaitable<void> task) {
  return spawn_with(std::make_shared<TaskState>(asio::make_strand(executor()), nullptr),
                    std::move(task));
}

TaskHandle spawn_on_own_thread(asio::awaitable<void> task) {
  auto context = std::make_shared<asio::io_context>(1);
  // Spawned before the loop runs: the task is the loop's work, so the loop ends with the task.
  TaskHandle handle =
      spawn_with(std::make_shared<TaskState>(context->get_executor(), context), std::move(task));
  submit_blocking([context] {
    for (;;) {
      try {
        context->run();
        return;
      } catch (...) {
        // The task's own failures end at its completion handler; whatever else threw, the
        // loop must go on, or the task would never be resumed.
      }
    }
  });
  return handle;
}

}  // namespace tavoro::runtime
