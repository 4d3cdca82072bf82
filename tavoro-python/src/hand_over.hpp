// Handing an asynchronous operation over: the caller's running event loop and a future on it.
#pragma once

#include <Python.h>

#include "tavoro/ffi/boundary_error.hpp"

namespace tavoro::python {

// The running event loop of the calling thread (a new reference), or null with the
// interpreter's RuntimeError when none runs.
[[nodiscard]] PyObject* running_event_loop();

// The awaitable of an operation that cannot run in this build: after the same loop check as
// every hand-over, a future of the running loop that fails with `error` when awaited. Null with
// the exception set when no loop runs.
[[nodiscard]] PyObject* hand_over_unavailable(ffi::BoundaryError error);

}  // namespace tavoro::python
