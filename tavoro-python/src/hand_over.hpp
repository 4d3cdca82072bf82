// Handing an asynchronous operation over to the runtime, and delivering its outcome to the
// caller's event loop.
#pragma once

#include <Python.h>

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <utility>

#include <asio/awaitable.hpp>

#include "runtime_lock.hpp"
#include "tavoro/ffi/boundary_error.hpp"
#include "tavoro/python/raise_boundary_error.hpp"

namespace tavoro::python {

// An outcome made under the interpreter lock: the result object, or the exception to set when
// `failed`. Empty: nothing is delivered.
struct PyOutcome {
  HeldRef value;
  bool failed = false;
};

// What an operation ends with: how to make its outcome. Called once, on a blocking-pool thread
// inside the lock section that delivers it, so that the runtime's workers never wait for the
// interpreter lock and each call takes it once. Not called when nothing will be delivered (the
// call was cancelled, or the interpreter is exiting); it is then dropped with what it holds.
using Outcome = std::move_only_function<PyOutcome()>;

// An operation as the runtime runs it. It must not touch Python objects itself.
using Operation = asio::awaitable<Outcome>;

struct CallState;

// How an operation hands its outcome over early: from the blocking-pool thread where the outcome
// became ready, instead of after its task has resumed on the runtime (which costs a hop to an
// async worker and another back to the pool for the lock section). Called at most once; the
// operation then ends with an empty Outcome. In a lock section on the calling thread (or in the
// one running already, elsewhere), the outcome is made and set on the future as hand_over
// describes, unless the call was cancelled by then; nothing is made while the interpreter
// exits.
class EarlyDelivery {
 public:
  explicit EarlyDelivery(std::shared_ptr<CallState> call) noexcept;
  EarlyDelivery(EarlyDelivery&&) noexcept = default;
  EarlyDelivery& operator=(EarlyDelivery&&) = delete;
  EarlyDelivery(const EarlyDelivery&) = delete;
  EarlyDelivery& operator=(const EarlyDelivery&) = delete;
  // Unused, it lets go of the call in a lock section (the call's Python references need one).
  ~EarlyDelivery();

  // REQUIRES: on a blocking-pool thread; not called before.
  void operator()(Outcome outcome);

 private:
  std::shared_ptr<CallState> call_;
};

// The running event loop of the calling thread (a new reference), or null with the
// interpreter's RuntimeError when none runs.
[[nodiscard]] PyObject* running_event_loop();

// On the calling thread, with the interpreter lock held and every argument already converted:
// takes the running loop (its RuntimeError when none runs, and then nothing starts), copies the
// caller's context, creates a future on the loop whose cancellation aborts the task, and spawns
// `operation` on the runtime. Returns the future (a new reference) or null with the exception set.
// The outcome is set on the future through the loop's call_soon_threadsafe in the caller's
// context, unless the future is done (cancelled) by then or the loop is closed.
[[nodiscard]] PyObject* hand_over(Operation operation);

// A way to start an operation on the calling thread without a task on the runtime: given what
// makes the call's EarlyDelivery and the flag that the call's cancellation raises, true when it
// took the operation, whose outcome then goes through that EarlyDelivery; false, having made
// none, when the runtime must run it.
using DirectStart = std::move_only_function<bool(std::move_only_function<EarlyDelivery()>&,
                                                 std::shared_ptr<std::atomic<bool>>)>;

// As hand_over, for an operation that may deliver its outcome early: `make` is called once, before
// the task starts, with the call's EarlyDelivery. When `direct` is given and takes the operation,
// no task starts and `make` is not called.
[[nodiscard]] PyObject* hand_over_early(std::move_only_function<Operation(EarlyDelivery)> make,
                                        DirectStart direct = nullptr);

// The outcome of a finished boundary operation: `build(value)` (a new reference, or null with
// the exception set, which becomes the outcome), or the exception of the boundary error.
template <class T, class Build>
[[nodiscard]] Outcome outcome_of(std::expected<T, ffi::BoundaryError> result, Build build) {
  return [result = std::move(result), build = std::move(build)]() mutable -> PyOutcome {
    if (!result) return {HeldRef(raise_boundary_error(std::move(result.error()))), true};
    PyObject* value = build(*result);
    if (value != nullptr) return {HeldRef(value), false};
    return {HeldRef(take_current_exception()), true};
  };
}

}  // namespace tavoro::python
