#include "tavoro/python/module_definition.hpp"

#include "backend_classes.hpp"
#include "entry_points.hpp"
#include "py_ref.hpp"

namespace tavoro::python {
namespace {

// The order in which the functions are added, and so their order in __all__.
PyMethodDef functions[] = {
    {"connect_remote", as_cfunction(&connect_remote_entry), kKeywords,
     "connect_remote(endpoint, *, database, token=None, tls=False, tls_ca=None, "
     "tls_domain=None)\n--\n\n"},
    {"connect_local", as_cfunction(&connect_local_entry), kKeywords,
     "connect_local(endpoints, *, database, token=None, tls=False, tls_ca=None, "
     "tls_domain=None, direct_storage=False, segment_cache_directory=None, "
     "segment_cache_capacity_bytes=None, segment_cache_memory_bytes=None)\n--\n\n"},
    {"_roundtrip", as_cfunction(&roundtrip_entry), kKeywords, "_roundtrip(value)\n--\n\n"},
    {"_storage_backends", as_cfunction(&storage_backends_entry), METH_NOARGS,
     "_storage_backends()\n--\n\n"},
    {"_load_storage_plugin", as_cfunction(&load_storage_plugin_entry), kKeywords,
     "_load_storage_plugin(path)\n--\n\n"},
    {"_discover_storage_backend", as_cfunction(&discover_storage_backend_entry), kKeywords,
     "_discover_storage_backend(endpoints, *, database, token=None, tls=False, tls_ca=None, "
     "tls_domain=None)\n--\n\n"},
};

// Sets `object` as the module attribute named by its __name__ and appends that name to
// __all__ (made empty first when the module has none).
bool add_public(PyObject* module, PyObject* object) {
  PyRef name = PyRef::steal(PyObject_GetAttrString(object, "__name__"));
  if (!name) return false;
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all = PyRef::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
  }
  return PyList_Append(all.get(), name.get()) == 0 &&
         PyObject_SetAttr(module, name.get(), object) == 0;
}

bool in_main_interpreter() {
  return PyInterpreterState_GetID(PyInterpreterState_Get()) == 0;
}

int init_module(PyObject* module) {
  // The classes, the type cache and the runtime are process-wide: objects of one interpreter
  // must never reach another.
  if (!in_main_interpreter()) {
    PyErr_SetString(PyExc_ImportError,
                    "tavoro._tavoro can only be imported in the main interpreter");
    return -1;
  }
  PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
  if (!module_name) return -1;
  for (PyMethodDef& def : functions) {
    PyRef function = PyRef::steal(PyCFunction_NewEx(&def, module, module_name.get()));
    if (!function || !add_public(module, function.get())) return -1;
  }
  for (PyObject* (*make_class)(PyObject*) : {&peer_backend_class, &db_backend_class}) {
    PyObject* cls = make_class(module);  // borrowed: the class lives for the process
    if (cls == nullptr || !add_public(module, cls)) return -1;
  }
  return 0;
}

PyModuleDef_Slot slots[] = {{Py_mod_exec, reinterpret_cast<void*>(&init_module)}, {0, nullptr}};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    "_tavoro",  // m_name
    "",         // m_doc
    0,          // m_size: no per-module state
    nullptr,    // m_methods: every function is added by init_module
    slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyObject* module_definition() {
  return PyModuleDef_Init(&definition);
}

}  // namespace tavoro::python
