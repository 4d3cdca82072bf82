// Runs Python code against the module inside an embedded interpreter, with one connection
// object `peer` and one database object `db` over a fake backend (Python code cannot make
// instances of the two classes).
#pragma once

#include <Python.h>

#include <memory>

#include "backend_objects.hpp"
#include "fake_backend.hpp"
#include "interpreter.hpp"
#include "py_ref.hpp"
#include "tavoro/python/module_definition.hpp"

namespace tavoro::python::testing {

// The gate of the fake's stats, reachable from Python as hold_stats() (holds the next stats
// call), wait_entered() and open_gate().
inline std::shared_ptr<Gate> current_gate;
inline std::shared_ptr<FakePeer> current_fake;

inline PyObject* hold_stats(PyObject*, PyObject*) {
  current_gate = std::make_shared<Gate>();
  current_fake->db_->hold_next_stats(current_gate);
  Py_RETURN_NONE;
}
inline PyObject* open_gate(PyObject*, PyObject*) {
  current_gate->open.set_value();
  Py_RETURN_NONE;
}
inline PyObject* wait_entered(PyObject*, PyObject*) {
  auto entered = current_gate->entered.get_future();
  Py_BEGIN_ALLOW_THREADS;
  entered.wait();
  Py_END_ALLOW_THREADS;
  Py_RETURN_NONE;
}
inline PyMethodDef gate_functions[] = {{"hold_stats", &hold_stats, METH_NOARGS, nullptr},
                                       {"open_gate", &open_gate, METH_NOARGS, nullptr},
                                       {"wait_entered", &wait_entered, METH_NOARGS, nullptr}};

inline bool report() {
  PyErr_Print();
  return false;
}

// Runs `prelude`, then `code`, in fresh globals holding `m` (the module), `peer`, `db`, the
// gate functions and `fake` (the backend, as seen from C++ through `backend`). True when both
// ran through; the Python error is printed otherwise.
inline bool run_with_module(const char* prelude, const char* code,
                            std::shared_ptr<FakePeer>* backend = nullptr) {
  testing_support::start_interpreter();
  PyRef machinery = PyRef::steal(PyImport_ImportModule("importlib.machinery"));
  PyRef spec = PyRef::steal(
      PyObject_CallMethod(machinery.get(), "ModuleSpec", "sO", "tavoro._tavoro", Py_None));
  PyObject* definition = module_definition();  // borrowed: a static definition
  PyRef module =
      PyRef::steal(PyModule_FromDefAndSpec(reinterpret_cast<PyModuleDef*>(definition), spec.get()));
  if (!module || PyModule_ExecDef(module.get(), reinterpret_cast<PyModuleDef*>(definition)) < 0)
    return report();
  auto fake = std::make_shared<FakePeer>();
  if (backend != nullptr) *backend = fake;
  current_fake = fake;
  auto handle = ffi::new_peer_handle(fake);
  PyRef db = PyRef::steal(
      new_db_backend_object(ffi::register_db_handle({ViewSelector::current(), fake->db_}, handle)));
  PyRef peer = PyRef::steal(new_peer_backend_object(std::move(handle)));
  if (!db || !peer) return report();
  PyRef globals = PyRef::steal(PyDict_New());
  PyRef builtins = PyRef::steal(PyImport_ImportModule("builtins"));
  PyDict_SetItemString(globals.get(), "__builtins__", builtins.get());
  PyDict_SetItemString(globals.get(), "m", module.get());
  PyDict_SetItemString(globals.get(), "peer", peer.get());
  PyDict_SetItemString(globals.get(), "db", db.get());
  for (PyMethodDef& def : gate_functions) {
    PyRef function = PyRef::steal(PyCFunction_New(&def, nullptr));
    PyDict_SetItemString(globals.get(), def.ml_name, function.get());
  }
  peer = PyRef();
  db = PyRef();
  PyRef ran = PyRef::steal(PyRun_String(prelude, Py_file_input, globals.get(), globals.get()));
  if (!ran) return report();
  ran = PyRef::steal(PyRun_String(code, Py_file_input, globals.get(), globals.get()));
  return ran ? true : report();
}

}  // namespace tavoro::python::testing
