#include "tavoro/runtime/task.hpp"

#include <exception>
#include <system_error>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include "tavoro/runtime/executor.hpp"

namespace tavoro::runtime {

struct TaskState {
  TaskState()
      : strand(asio::make_strand(executor())),
        outcome(std::make_shared<detail::WatchShared<std::optional<TaskOutcome>>>(std::nullopt)) {}

  asio::strand<Executor> strand;
  // Emitted only on `strand`: cancellation signals are not thread-safe.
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
  asio::post(state_->strand,
             [state = state_] { state->abort_signal.emit(asio::cancellation_type::terminal); });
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

TaskHandle spawn(asio::awaitable<void> task) {
  auto state = std::make_shared<TaskState>();
  TaskHandle handle(state);
  asio::co_spawn(
      state->strand, std::move(task),
      asio::bind_cancellation_slot(state->abort_signal.slot(), [state](std::exception_ptr failure) {
        state->outcome.send(outcome_of(failure));
      }));
  return handle;
}

}  // namespace tavoro::runtime
