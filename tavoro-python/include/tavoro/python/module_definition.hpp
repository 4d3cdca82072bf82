// The definition of the extension module _tavoro.
#pragma once

#include <Python.h>

namespace tavoro::python {

// The module definition, prepared for multi-phase initialisation: no per-module state, no
// method table, and one execution step that adds the six functions and then the two classes
// (each also appended to __all__, in that order). Importing outside the main interpreter fails
// with ImportError. Does nothing else.
[[nodiscard]] PyObject* module_definition();

}  // namespace tavoro::python
