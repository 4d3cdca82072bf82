// The process-wide executors: the async workers that run every task, and the pool of threads for
// work that blocks (files, file locks, listings).
//
// Both are created on first use and live until the process ends; they are never shut down, so a
// task still running at exit is simply abandoned.
#pragma once

#include <cstddef>
#include <functional>

#include <asio/thread_pool.hpp>

namespace tavoro::runtime {

using Executor = asio::thread_pool::executor_type;

// The multi-threaded executor of the process: one worker thread per processor. Thread-safe.
[[nodiscard]] Executor executor();

// A job for the blocking pool. It must not throw; spawn_blocking (blocking.hpp) wraps callers'
// closures so that it never does.
using BlockingJob = std::move_only_function<void()>;

// Runs `job` on the blocking pool. The pool starts a thread whenever every thread it has is busy,
// so a job that waits (on a file lock, or for room in a channel) never delays a job queued behind
// it. A thread that runs out of jobs watches the queue for some microseconds before it sleeps;
// threads left idle for a while exit. Thread-safe.
void submit_blocking(BlockingJob job);

// Number of threads the blocking pool has now, busy or idle. For tests and diagnostics.
[[nodiscard]] std::size_t blocking_thread_count();

}  // namespace tavoro::runtime
