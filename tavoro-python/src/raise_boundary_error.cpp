#include "tavoro/python/raise_boundary_error.hpp"

#include <string>
#include <utility>

#include "py_ref.hpp"

namespace tavoro::python {
namespace {

// Steps 3 to 7 with the lock held: the new exception, or null with the failure set.
PyObject* build_exception(const std::string& message, std::optional<std::int32_t> grpc_code,
                          ffi::BoundaryErrorKind kind) {
  // The package may be replaced or reloaded at any time, so it is looked up on every call.
  PyRef module = PyRef::steal(PyImport_ImportModule("tavoro.errors"));
  if (!module) return nullptr;
  const std::string class_name(ffi::boundary_error_class_name(kind));
  PyRef cls = PyRef::steal(PyObject_GetAttrString(module.get(), class_name.c_str()));
  if (!cls) return nullptr;
  PyRef kwargs = PyRef::steal(PyDict_New());
  PyRef code = grpc_code ? PyRef::steal(PyLong_FromLong(*grpc_code)) : PyRef::borrow(Py_None);
  PyRef text = PyRef::steal(
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  if (!kwargs || !code || !text || PyDict_SetItemString(kwargs.get(), "grpc_code", code.get()) < 0)
    return nullptr;
  PyRef args = PyRef::steal(PyTuple_Pack(1, text.get()));
  if (!args) return nullptr;
  PyRef exception = PyRef::steal(PyObject_Call(cls.get(), args.get(), kwargs.get()));
  if (!exception) return nullptr;
  if (!PyObject_TypeCheck(exception.get(), reinterpret_cast<PyTypeObject*>(PyExc_BaseException))) {
    PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
    return nullptr;
  }
  return exception.release();
}

}  // namespace

PyObject* take_current_exception() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return nullptr;
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value != nullptr && traceback != nullptr) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return value;
}

PyObject* raise_boundary_error(ffi::BoundaryError error) {
  const std::string message = std::move(error.message);
  // Re-entrant: a thread that holds the lock already keeps it.
  const PyGILState_STATE state = PyGILState_Ensure();
  // Keep whatever error the caller had pending apart from the one we build.
  PyObject* saved_type = nullptr;
  PyObject* saved_value = nullptr;
  PyObject* saved_traceback = nullptr;
  PyErr_Fetch(&saved_type, &saved_value, &saved_traceback);
  PyObject* exception = build_exception(message, error.grpc_code, error.kind);
  if (exception == nullptr) exception = take_current_exception();
  if (exception == nullptr) {
    // A failing step always sets an error; this only guards the contract's "never null".
    exception = PyObject_CallFunction(PyExc_SystemError, "s", "boundary error was lost");
  }
  PyErr_Restore(saved_type, saved_value, saved_traceback);
  PyGILState_Release(state);
  return exception;
}

PyObject* set_exception_object(PyObject* exception) {
  if (exception == nullptr) return nullptr;
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception)), exception);
  Py_DECREF(exception);
  return nullptr;
}

PyObject* set_boundary_error(ffi::BoundaryError error) {
  return set_exception_object(raise_boundary_error(std::move(error)));
}

}  // namespace tavoro::python
