// Turning a BoundaryError into the Python exception of its kind.
#pragma once

#include <Python.h>

#include "tavoro/ffi/boundary_error.hpp"

namespace tavoro::python {

// The exception object for `error` (consumed): the class of `tavoro.errors` named by its kind,
// called with the message and the keyword grpc_code (an int, or None). The package module is
// imported afresh on every call; nothing of it is kept. When importing, looking up or calling
// the class fails, that failure is the exception instead; when the call returns something that
// is not an exception, a TypeError "exceptions must derive from BaseException". Never null.
// May be called on any thread, holding the interpreter lock or not; the current Python error
// indicator is left as it was. Result: a new reference.
[[nodiscard]] PyObject* raise_boundary_error(ffi::BoundaryError error);

// Raises raise_boundary_error's exception on the calling thread, which holds the interpreter
// lock. Returns null, for the entry points to return.
PyObject* set_boundary_error(ffi::BoundaryError error);

// Raises `exception` (consumed) as the current error. Returns null.
PyObject* set_exception_object(PyObject* exception);

// Takes the current error out of the interpreter as one exception object (a new reference, with
// its traceback attached), or null when none is set.
[[nodiscard]] PyObject* take_current_exception();

}  // namespace tavoro::python
