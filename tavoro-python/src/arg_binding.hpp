// Binding the arguments of a call to the parameters of an entry point, with the interpreter's
// own wording for every binding error.
#pragma once

#include <Python.h>

#include <span>

namespace tavoro::python {

struct Parameter {
  const char* name;
  bool keyword_only;
  bool required;
};

// An entry point's parameters: positional-or-keyword ones first, then keyword-only ones.
struct Signature {
  // How messages name the callable: "connect_local()" or "_DbBackend.query()".
  const char* display;
  std::span<const Parameter> parameters;
};

// Binds a METH_FASTCALL | METH_KEYWORDS call (`args` holds `nargs` positional values followed by
// the values of `kwnames`, which may be null) to `signature`: positional arguments first, then
// keywords by name. On success `bound[i]` is the argument of parameter i, borrowed from the
// call, or null when it was not given. On failure returns false with the interpreter's
// TypeError set: too many positional arguments, an unexpected keyword, a parameter given twice,
// missing required positional parameters, then missing required keyword-only ones.
// REQUIRES: `bound` has one slot per parameter; the interpreter lock is held.
[[nodiscard]] bool bind_arguments(const Signature& signature, PyObject* const* args,
                                  Py_ssize_t nargs, PyObject* kwnames, std::span<PyObject*> bound);

}  // namespace tavoro::python
