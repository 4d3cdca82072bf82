// Handing an asynchronous operation over to the runtime, and delivering its outcome to the
// caller's event loop.
#pragma once

#include <Python.h>

#include <expected>
#include <utility>

#include <asio/awaitable.hpp>

#include "runtime_lock.hpp"
#include "tavoro/ffi/boundary_error.hpp"
#include "tavoro/python/raise_boundary_error.hpp"

namespace tavoro::python {

// What an operation ends with, made under the interpreter lock: the result object, or the
// exception to set when `failed`. Empty: nothing is delivered (the interpreter is exiting).
struct PyOutcome {
  HeldRef value;
  bool failed = false;
};

// An operation as the runtime runs it. It must touch Python objects only inside a RuntimeLock.
using Operation = asio::awaitable<PyOutcome>;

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

// The outcome of a finished boundary operation: under a RuntimeLock, `build(value)` (a new
// reference, or null with the exception set, which becomes the outcome), or the exception of
// the boundary error. Empty when the interpreter is exiting.
template <class T, class Build>
[[nodiscard]] PyOutcome outcome_of(std::expected<T, ffi::BoundaryError>& result, Build&& build) {
  RuntimeLock lock;
  if (!lock) return {};
  if (!result) return {HeldRef(raise_boundary_error(std::move(result.error()))), true};
  PyObject* value = build(*result);
  if (value != nullptr) return {HeldRef(value), false};
  return {HeldRef(take_current_exception()), true};
}

}  // namespace tavoro::python
