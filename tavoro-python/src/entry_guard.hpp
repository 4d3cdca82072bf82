// What every entry point wraps its body in.
#pragma once

#include <Python.h>

#include <exception>
#include <new>
#include <string>
#include <utility>

#include "arg_convert.hpp"
#include "tavoro/runtime/forked_child.hpp"

namespace tavoro::python {

// Runs an entry point's body; a C++ exception (a broken invariant, or memory exhausted) becomes a
// Python exception instead of unwinding into the interpreter.
template <class Fn>
PyObject* guarded(Fn&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_SystemError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "unexpected internal failure");
  }
  return nullptr;
}

// In a child forked after the module started its threads, every entry point but _roundtrip
// raises this at once, before it looks at its arguments: the handles' locks, the storage registry
// and the runtime may all wait there for threads the child does not have. The interpreter's
// RuntimeError, as for a call without a running event loop: the process, not the database or an
// argument, is what is wrong.
inline constexpr const char* kForkedChildMessage =
    "tavoro cannot be used in a process forked after tavoro was first used in its parent "
    "(threads do not survive fork()); start using tavoro only after forking, or start child "
    "processes with the multiprocessing start method 'spawn' or 'forkserver'";

// As guarded, for the entry points that use the runtime, the handles or the storage registry:
// in a child forked after the module started, raises RuntimeError (kForkedChildMessage).
template <class Fn>
PyObject* guarded_unforked(Fn&& body) noexcept {
  if (runtime::forked_after_start()) {
    PyErr_SetString(PyExc_RuntimeError, kForkedChildMessage);
    return nullptr;
  }
  return guarded(std::forward<Fn>(body));
}

// Runs one argument's conversion; on failure attaches the note that names the parameter.
template <class Fn>
[[nodiscard]] bool convert_argument(const char* parameter, Fn&& convert) {
  if (convert()) return true;
  add_argument_note(parameter);
  return false;
}

// Raises ValueError with `message`. Returns null.
inline PyObject* raise_value_error(const std::string& message) {
  PyErr_SetString(PyExc_ValueError, message.c_str());
  return nullptr;
}

}  // namespace tavoro::python
