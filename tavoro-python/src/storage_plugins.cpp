// The synchronous storage plugin functions: listing the registered backend kinds and loading a
// plugin library. Both run entirely on the calling thread under the interpreter lock.
#include <string>
#include <vector>

#include "entry_points.hpp"
#include "py_ref.hpp"
#include "tavoro/python/raise_boundary_error.hpp"
#include "tavoro/runtime/forked_child.hpp"
#include "tavoro/store/registry.hpp"
#include "tavoro/store_plugin/load_storage_plugin.hpp"

namespace tavoro::python {
namespace {

constexpr Parameter kLoadParameters[] = {{"path", false, true}};
constexpr Signature kLoadSignature{"_load_storage_plugin()", kLoadParameters};

PyObject* text_list(const std::vector<std::string>& texts) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(texts.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    PyObject* text =
        PyUnicode_DecodeUTF8(texts[i].data(), static_cast<Py_ssize_t>(texts[i].size()), nullptr);
    // PyList_SetItem steals the text's reference.
    if (text == nullptr || PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), text) < 0)
      return nullptr;
  }
  return list.release();
}

}  // namespace

std::vector<std::string> list_storage_backends() {
  return store::list_backend_kinds();
}

PyObject* storage_backends_entry(PyObject*, PyObject*) {
  return guarded_unforked([] { return text_list(list_storage_backends()); });
}

PyObject* load_storage_plugin_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
  return guarded_unforked([&]() -> PyObject* {
    PyObject* bound[1];
    if (!bind_arguments(kLoadSignature, args, nargs, kwnames, bound)) return nullptr;
    std::string path;
    if (!convert_argument("path", [&] { return to_fs_path(bound[0], path); })) return nullptr;
    // The library may start threads of its own as it loads or initialises, which a child forked
    // later would lack: from here on a forked child refuses, as after the runtime's start.
    runtime::note_threads_starting();
    auto kinds = store_plugin::load_storage_plugin(path);
    if (!kinds) {
      return set_boundary_error(
          ffi::BoundaryError::make(ffi::BoundaryErrorKind::StorageError, kinds.error().message()));
    }
    return text_list(*kinds);
  });
}

}  // namespace tavoro::python
