// The module's functions and what they share. Each entry point binds its arguments, converts
// them in the documented order and either answers at once (the synchronous functions) or hands
// its operation over and returns an awaitable.
#pragma once

#include <Python.h>

#include <string>
#include <vector>

#include "arg_binding.hpp"
#include "entry_guard.hpp"

namespace tavoro::python {

// A method-table entry for `fn`; the interpreter calls it through the signature its flags name.
template <class Fn>
PyCFunction as_cfunction(Fn* fn) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

// The calling convention of every entry point that takes arguments.
inline constexpr int kKeywords = METH_FASTCALL | METH_KEYWORDS;

// Synchronous functions.
PyObject* roundtrip_entry(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames);
PyObject* storage_backends_entry(PyObject* module, PyObject* unused);
PyObject* load_storage_plugin_entry(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames);

// Asynchronous functions.
PyObject* connect_remote_entry(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames);
PyObject* connect_local_entry(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames);
PyObject* discover_storage_backend_entry(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                                         PyObject* kwnames);

// The names of every registered storage backend kind, in name order; the registry comes into
// being, with "filesystem" and "memory", on first use.
[[nodiscard]] std::vector<std::string> list_storage_backends();

}  // namespace tavoro::python
