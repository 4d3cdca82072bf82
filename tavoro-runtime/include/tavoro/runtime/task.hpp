// Spawning tasks on the runtime, and aborting them.
#pragma once

#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "tavoro/runtime/watch.hpp"

namespace tavoro::runtime {

// How a task ended.
struct TaskOutcome {
  enum class Kind { Completed, Aborted, Failed };
  Kind kind;
  std::string message;  // Failed: the text of the exception that ended the task
};

struct TaskState;

// A handle on a spawned task. Dropping the handle detaches the task; it keeps running.
class TaskHandle {
 public:
  explicit TaskHandle(std::shared_ptr<TaskState> state);

  // Asks the task to stop: the operation it waits on is cancelled and the task unwinds at its
  // next suspension point. Operations that cannot be cancelled (blocking work) finish first.
  // Thread-safe; aborting a finished task does nothing.
  void abort() const;

  // Waits for the task to end, however it ends.
  asio::awaitable<TaskOutcome> join() const;

  // True once the task has ended.
  [[nodiscard]] bool finished() const;

 private:
  std::shared_ptr<TaskState> state_;
  WatchReceiver<std::optional<TaskOutcome>> outcome_;
};

// Starts `task` on the runtime's executor (on a strand of its own) and returns at once. An
// exception escaping the task ends it as Failed and goes no further.
TaskHandle spawn(asio::awaitable<void> task);

// Starts `task` on a thread of its own, taken from the blocking pool for as long as the task
// runs, and returns at once; otherwise as `spawn`. For a long-lived task that works through a
// stream of messages: on the shared workers every resumption may land on another thread, and the
// memory the task allocates then goes to that thread's allocator arena and caches each time,
// which can cost more than the work itself.
TaskHandle spawn_on_own_thread(asio::awaitable<void> task);

}  // namespace tavoro::runtime
