#include "hand_over.hpp"

#include "py_ref.hpp"
#include "tavoro/python/raise_boundary_error.hpp"

namespace tavoro::python {

PyObject* running_event_loop() {
  PyRef asyncio = PyRef::steal(PyImport_ImportModule("asyncio"));
  if (!asyncio) return nullptr;
  return PyObject_CallMethod(asyncio.get(), "get_running_loop", nullptr);
}

PyObject* hand_over_unavailable(ffi::BoundaryError error) {
  PyRef loop = PyRef::steal(running_event_loop());
  PyRef future =
      PyRef::steal(loop ? PyObject_CallMethod(loop.get(), "create_future", nullptr) : nullptr);
  if (!future) return nullptr;
  PyRef exception = PyRef::steal(raise_boundary_error(std::move(error)));
  PyRef done =
      PyRef::steal(PyObject_CallMethod(future.get(), "set_exception", "O", exception.get()));
  return done ? future.release() : nullptr;
}

}  // namespace tavoro::python
