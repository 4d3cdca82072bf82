// The instances of _PeerBackend and _DbBackend: what each holds, how it is made and freed.
#pragma once

#include <Python.h>

#include <memory>

#include "tavoro/ffi/handles.hpp"

namespace tavoro::python {

// A connection: one reference to its handle.
struct PeerObject {
  PyObject_HEAD std::shared_ptr<ffi::PeerHandle> handle;
};

// A database value: its handle and its connection's handle.
struct DbObject {
  PyObject_HEAD ffi::DbPair pair;
};

// A new _PeerBackend holding `handle` (a new reference). When the object cannot be made, the
// handle is closed (the connection does not survive) and null is returned with the error set.
// REQUIRES: the interpreter lock is held and the module's classes exist.
[[nodiscard]] PyObject* new_peer_backend_object(std::shared_ptr<ffi::PeerHandle> handle);

// A new _DbBackend holding `pair`; on failure only the references are released.
// REQUIRES: as above.
[[nodiscard]] PyObject* new_db_backend_object(ffi::DbPair pair);

// The deallocation of each class: a connection is closed with its object, a database value
// only released.
void peer_object_dealloc(PyObject* self);
void db_object_dealloc(PyObject* self);

// The classes once made by the module's execution step (borrowed; null before).
[[nodiscard]] PyObject* made_peer_backend_class();
[[nodiscard]] PyObject* made_db_backend_class();

}  // namespace tavoro::python
