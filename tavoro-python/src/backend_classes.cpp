// The classes and their methods' calling-thread work: binding and converting the arguments in
// the documented order. Instances are made only by the connect and database operations.
#include "backend_classes.hpp"

#include <array>
#include <vector>

#include "entry_points.hpp"
#include "hand_over.hpp"
#include "py_ref.hpp"
#include "tavoro/python/raise_boundary_error.hpp"
#include "tavoro/python/value_conversion.hpp"
#include "view_argument.hpp"

namespace tavoro::python {
namespace {

struct BackendObject {
  PyObject_HEAD
};

ffi::BoundaryError closed_error() {
  return ffi::BoundaryError::make(ffi::BoundaryErrorKind::ClosedError, "peer is closed");
}

// An object that holds no connection behaves as a closed one: every operation's awaitable fails
// with the closed error.
PyObject* operation_unavailable() {
  return hand_over_unavailable(closed_error());
}

void backend_dealloc(PyObject* self) {
  // A heap type: free through the type's own slot, then drop the instance's reference to it.
  PyTypeObject* type = Py_TYPE(self);
  auto free_object = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_object(self);
  Py_DECREF(type);
}

PyObject* database_name_getter(PyObject*, void*) {
  return set_boundary_error(closed_error());
}

PyObject* no_argument_method(PyObject*, PyObject*) {
  return guarded([] { return operation_unavailable(); });
}

bool convert_value(const char* parameter, PyObject* object, std::optional<core::EdnValue>& out) {
  return convert_argument(parameter,
                          [&] { return (out = python_to_edn_normalized(object)).has_value(); });
}

bool tuple_argument(const char* parameter, PyObject* object) {
  return convert_argument(
      parameter, [&] { return PyTuple_Check(object) || raise_not_instance(object, "tuple"); });
}

bool view_argument(PyObject* object) {
  return convert_argument("view", [&] { return parse_view_request(object).has_value(); });
}

bool collect_argument(const char* parameter, PyObject* tuple, std::vector<core::EdnValue>& out) {
  return convert_argument(parameter, [&] { return collect_normalized_tuple(tuple, out); });
}

constexpr Parameter kTransactParameters[] = {{"tx_data", false, true}};
constexpr Parameter kQueryParameters[] = {
    {"view", false, true}, {"query", false, true}, {"args", false, true}, {"fuel", false, false}};
constexpr Parameter kPullParameters[] = {
    {"view", false, true}, {"pattern", false, true}, {"entity", false, true}};
constexpr Parameter kDatomsParameters[] = {{"view", false, true},
                                           {"index", false, true},
                                           {"components", false, true},
                                           {"limit", false, true}};
constexpr Parameter kStatsParameters[] = {{"view", false, true}};

PyObject* transact_method(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 1> bound{};
    std::optional<core::EdnValue> tx_data;
    if (!bind_arguments({"_PeerBackend.transact()", kTransactParameters}, args, nargs, kwnames,
                        bound) ||
        !convert_value("tx_data", bound[0], tx_data)) {
      return nullptr;
    }
    return operation_unavailable();
  });
}

PyObject* query_method(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 4> bound{};
    if (!bind_arguments({"_DbBackend.query()", kQueryParameters}, args, nargs, kwnames, bound))
      return nullptr;
    std::optional<std::uint64_t> fuel;
    std::optional<core::EdnValue> query;
    std::vector<core::EdnValue> inputs;
    if (!tuple_argument("args", bound[2]) ||
        !convert_argument("fuel", [&] { return to_optional_unsigned(bound[3], fuel); }) ||
        !view_argument(bound[0]) || !convert_value("query", bound[1], query) ||
        !collect_argument("args", bound[2], inputs)) {
      return nullptr;
    }
    return operation_unavailable();
  });
}

PyObject* pull_method(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 3> bound{};
    std::optional<core::EdnValue> pattern;
    std::optional<core::EdnValue> entity;
    if (!bind_arguments({"_DbBackend.pull()", kPullParameters}, args, nargs, kwnames, bound) ||
        !view_argument(bound[0]) || !convert_value("pattern", bound[1], pattern) ||
        !convert_value("entity", bound[2], entity)) {
      return nullptr;
    }
    return operation_unavailable();
  });
}

PyObject* datoms_method(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 4> bound{};
    if (!bind_arguments({"_DbBackend.datoms()", kDatomsParameters}, args, nargs, kwnames, bound))
      return nullptr;
    std::uint64_t limit = 0;
    std::optional<int> index;
    std::vector<core::EdnValue> components;
    if (!tuple_argument("components", bound[2]) ||
        !convert_argument("limit", [&] { return to_unsigned(bound[3], limit); }) ||
        !view_argument(bound[0]) ||
        !convert_argument("index", [&] { return (index = resolve_index(bound[1])).has_value(); }) ||
        !collect_argument("components", bound[2], components)) {
      return nullptr;
    }
    return operation_unavailable();
  });
}

PyObject* stats_method(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 1> bound{};
    if (!bind_arguments({"_DbBackend.stats()", kStatsParameters}, args, nargs, kwnames, bound) ||
        !view_argument(bound[0])) {
      return nullptr;
    }
    return operation_unavailable();
  });
}

PyMethodDef peer_methods[] = {
    {"db", as_cfunction(&no_argument_method), METH_NOARGS, "db($self)\n--\n\n"},
    {"sync", as_cfunction(&no_argument_method), METH_NOARGS, "sync($self)\n--\n\n"},
    {"transact", as_cfunction(&transact_method), kKeywords, "transact($self, tx_data)\n--\n\n"},
    {"close", as_cfunction(&no_argument_method), METH_NOARGS, "close($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr}};

PyMethodDef db_methods[] = {
    {"query", as_cfunction(&query_method), kKeywords,
     "query($self, view, query, args, fuel=None)\n--\n\n"},
    {"pull", as_cfunction(&pull_method), kKeywords, "pull($self, view, pattern, entity)\n--\n\n"},
    {"datoms", as_cfunction(&datoms_method), kKeywords,
     "datoms($self, view, index, components, limit)\n--\n\n"},
    {"stats", as_cfunction(&stats_method), kKeywords, "stats($self, view)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef getters[] = {{"database_name", &database_name_getter, nullptr, nullptr, nullptr},
                         {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyType_Slot peer_slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(&backend_dealloc)},
                            {Py_tp_methods, peer_methods},
                            {Py_tp_getset, getters},
                            {0, nullptr}};
PyType_Slot db_slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(&backend_dealloc)},
                          {Py_tp_methods, db_methods},
                          {Py_tp_getset, getters},
                          {0, nullptr}};

// No instance dictionary, no weak references, no documentation, and no constructor: Python
// code cannot make instances.
constexpr unsigned kFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION;
PyType_Spec peer_spec = {"tavoro._tavoro._PeerBackend", sizeof(BackendObject), 0, kFlags,
                         peer_slots};
PyType_Spec db_spec = {"tavoro._tavoro._DbBackend", sizeof(BackendObject), 0, kFlags, db_slots};

PyObject* class_for(PyObject*& slot, PyObject* module, PyType_Spec& spec) {
  // Made under the interpreter lock by the module's execution step; kept for the process.
  if (slot == nullptr) slot = PyType_FromModuleAndSpec(module, &spec, nullptr);
  return slot;
}

PyObject* peer_class = nullptr;
PyObject* db_class = nullptr;

}  // namespace

PyObject* peer_backend_class(PyObject* module) {
  return class_for(peer_class, module, peer_spec);
}
PyObject* db_backend_class(PyObject* module) {
  return class_for(db_class, module, db_spec);
}

}  // namespace tavoro::python
