// The two classes of the module, _PeerBackend (a connection) and _DbBackend (a database value).
#pragma once

#include <Python.h>

namespace tavoro::python {

// The class objects, created from their specifications on first need with `module` as their
// defining module, and kept for the rest of the process. A borrowed reference, or null with the
// exception set.
[[nodiscard]] PyObject* peer_backend_class(PyObject* module);
[[nodiscard]] PyObject* db_backend_class(PyObject* module);

}  // namespace tavoro::python
