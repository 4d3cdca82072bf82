// The synchronous storage plugin functions: listing the registered backend kinds and loading a
// plugin library. Both run entirely on the calling thread; loading the library releases the
// interpreter lock while it runs.
#include <exception>
#include <expected>
#include <optional>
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

using LoadResult = std::expected<std::vector<std::string>, store_plugin::PluginLoadError>;

// Loads the plugin; none when something was thrown (a broken invariant, memory exhausted), which
// is kept in `thrown` for the caller to raise once it holds the interpreter lock again.
std::optional<LoadResult> load_catching(const std::string& path,
                                        std::exception_ptr& thrown) noexcept {
  try {
    return store_plugin::load_storage_plugin(path);
  } catch (...) {
    thrown = std::current_exception();
    return std::nullopt;
  }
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
  std::string path;
  PyObject* bound_path = guarded_unforked([&]() -> PyObject* {
    PyObject* bound[1];
    if (!bind_arguments(kLoadSignature, args, nargs, kwnames, bound)) return nullptr;
    if (!convert_argument("path", [&] { return to_fs_path(bound[0], path); })) return nullptr;
    return bound[0];  // borrowed, only tested for null
  });
  if (bound_path == nullptr) return nullptr;
  // The library may start threads of its own as it loads or initialises, which a child forked
  // later would lack: from here on a forked child refuses, as after the runtime's start.
  runtime::note_threads_starting();
  // Loading opens a file (which may be slow, or a FIFO swapped in after the check, which waits for
  // a writer) and runs the plugin's initialisation: other Python threads keep running meanwhile.
  // Nothing here touches a Python object. The load takes the backend registry's lock and the
  // module table's lock, and no holder of either ever waits for the interpreter lock, so the
  // locks cannot deadlock. The lock is taken back outside `guarded`: in a daemon thread of an
  // interpreter that is finalising, taking it ends the thread by unwinding, which must meet no
  // catch-all and no noexcept frame of ours.
  std::exception_ptr thrown;
  PyThreadState* thread = PyEval_SaveThread();
  std::optional<LoadResult> kinds = load_catching(path, thrown);
  PyEval_RestoreThread(thread);
  return guarded([&]() -> PyObject* {
    if (!kinds) std::rethrow_exception(thrown);
    if (!*kinds) {
      return set_boundary_error(
          ffi::BoundaryError::make(ffi::BoundaryErrorKind::StorageError, kinds->error().message()));
    }
    return text_list(**kinds);
  });
}

}  // namespace tavoro::python
