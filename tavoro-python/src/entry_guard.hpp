// What every entry point wraps its body in.
#pragma once

#include <Python.h>

#include <exception>
#include <new>
#include <string>

#include "arg_convert.hpp"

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
