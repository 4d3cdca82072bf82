#include "backend_objects.hpp"

#include <new>
#include <utility>

#include "tavoro/runtime/forked_child.hpp"

namespace tavoro::python {
namespace {

PyObject* allocate(PyObject* cls) {
  if (cls == nullptr) {
    PyErr_SetString(PyExc_SystemError, "the module's classes are not made yet");
    return nullptr;
  }
  auto* type = reinterpret_cast<PyTypeObject*>(cls);
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  return alloc(type, 0);
}

// A heap type: free through the type's own slot, then drop the instance's reference to it.
void free_object(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

}  // namespace

PyObject* new_peer_backend_object(std::shared_ptr<ffi::PeerHandle> handle) {
  PyObject* self = allocate(made_peer_backend_class());
  if (self == nullptr) {
    ffi::close_peer_handle(*handle);
    return nullptr;
  }
  new (&reinterpret_cast<PeerObject*>(self)->handle)
      std::shared_ptr<ffi::PeerHandle>(std::move(handle));
  return self;
}

PyObject* new_db_backend_object(ffi::DbPair pair) {
  PyObject* self = allocate(made_db_backend_class());
  if (self == nullptr) return nullptr;
  new (&reinterpret_cast<DbObject*>(self)->pair) ffi::DbPair(std::move(pair));
  return self;
}

// In a child forked after the module started, an object inherited from the parent is freed
// without touching what it holds: a handle's lock may have been held by a thread the child does
// not have; releasing a connection hands work to the runtime's threads, which are gone; and what
// the release itself does (closing gRPC channels, writing a segment cache's index back) would act
// on sockets and files that the parent goes on using. The handles are left behind for the
// child's lifetime.
void peer_object_dealloc(PyObject* self) {
  auto& handle = reinterpret_cast<PeerObject*>(self)->handle;
  if (!runtime::forked_after_start()) {
    // Never waits on a runtime thread: closing only drops references under short handle locks.
    ffi::close_peer_handle(*handle);
    handle.~shared_ptr();
  }
  free_object(self);
}

void db_object_dealloc(PyObject* self) {
  if (!runtime::forked_after_start()) reinterpret_cast<DbObject*>(self)->pair.~DbPair();
  free_object(self);
}

}  // namespace tavoro::python
