// The classes and their methods' calling-thread work: binding and converting the arguments in
// the documented order. Instances are made only by the connect and database operations.
#include "backend_classes.hpp"

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend_objects.hpp"
#include "database_operations.hpp"
#include "entry_points.hpp"
#include "hand_over.hpp"
#include "py_ref.hpp"
#include "tavoro/python/raise_boundary_error.hpp"
#include "tavoro/python/value_conversion.hpp"
#include "view_argument.hpp"

namespace tavoro::python {
namespace {

// The cast holds because the interpreter checks the type of `self` before it calls a method or
// getter of the class.
PeerObject* as_peer(PyObject* self) {
  return reinterpret_cast<PeerObject*>(self);
}
DbObject* as_db(PyObject* self) {
  return reinterpret_cast<DbObject*>(self);
}

// Bytes that are not valid UTF-8 become replacement characters, so a badly encoded name does not
// make the getter raise.
PyObject* text_object(const std::string& text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

PyObject* peer_database_name(PyObject* self, void*) {
  return text_object(as_peer(self)->handle->database_name);
}
PyObject* db_database_name(PyObject* self, void*) {
  // A database object has no name of its own; it reads the one kept by its peer.
  return text_object(as_db(self)->pair.peer->database_name);
}

// db, sync and close take only the handle: a closed connection is found by the operation.
PyObject* db_method(PyObject* self, PyObject*) {
  return guarded_unforked([&] { return hand_over(db_operation(as_peer(self)->handle)); });
}
PyObject* sync_method(PyObject* self, PyObject*) {
  return guarded_unforked([&] { return hand_over(sync_operation(as_peer(self)->handle)); });
}
PyObject* close_method(PyObject* self, PyObject*) {
  return guarded_unforked([&] { return hand_over(close_operation(as_peer(self)->handle)); });
}

// The pair a read acts on: the object's own for "current"; otherwise a new handle with the
// requested view, which fails at once with the closed error on a closed connection or object.
std::optional<ffi::DbPair> select_view(const ffi::DbPair& own, const ViewRequest& request) {
  // Starts as a copy of the object's own pair, so Current can't fail and the object itself keeps
  // its view. Each other kind replaces the copy with a new pair or an error.
  std::expected<ffi::DbPair, ffi::BoundaryError> pair = own;
  switch (request.kind) {
    case ViewKind::Current:
      break;
    case ViewKind::AsOf:
      pair = ffi::db_handle_as_of(own, request.basis_t);
      break;
    case ViewKind::Since:
      pair = ffi::db_handle_since(own, request.basis_t);
      break;
    case ViewKind::History:
      pair = ffi::db_handle_history(own);
      break;
    case ViewKind::AsOfInstant:
      pair = ffi::db_handle_as_of_instant(own, request.unix_millis);
      break;
    case ViewKind::SinceInstant:
      pair = ffi::db_handle_since_instant(own, request.unix_millis);
      break;
  }
  // The error is moved into a Python exception here, so an empty result means that the exception
  // is already set.
  if (!pair) {
    set_boundary_error(std::move(pair.error()));
    return std::nullopt;
  }
  return std::move(*pair);
}

// Works in two steps: parse_view_request reads the Python object, then select_view derives the
// pair. Only the first runs inside convert_argument under the name "view"; a failure to derive the
// pair concerns the connection or object and is raised as it is. `out` is assigned only on
// success.
bool view_argument(PyObject* self, PyObject* object, ffi::DbPair& out) {
  std::optional<ViewRequest> request;
  if (!convert_argument("view", [&] { return (request = parse_view_request(object)).has_value(); }))
    return false;
  auto pair = select_view(as_db(self)->pair, *request);
  if (!pair) return false;
  out = std::move(*pair);
  return true;
}

// The lambda stores the converted value in `out` and reports whether there is one, so callers may
// dereference `out` after a true result.
bool convert_value(const char* parameter, PyObject* object, std::optional<core::EdnValue>& out) {
  return convert_argument(parameter,
                          [&] { return (out = python_to_edn_normalized(object)).has_value(); });
}

// Checks the type only and converts no item. Callers use it early and leave the items to
// collect_argument, so that a wrong container is reported before any other argument is converted.
bool tuple_argument(const char* parameter, PyObject* object) {
  return convert_argument(
      parameter, [&] { return PyTuple_Check(object) || raise_not_instance(object, "tuple"); });
}

bool collect_argument(const char* parameter, PyObject* tuple, std::vector<core::EdnValue>& out) {
  return convert_argument(parameter, [&] { return collect_normalized_tuple(tuple, out); });
}

// Each entry gives the name, whether it is keyword-only and whether it is required. The position
// of an entry is the index of its argument in `bound`, so a change of order or length must be
// carried over to the `bound` array, its uses and the signature text in the method table.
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

PyObject* transact_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  return guarded_unforked([&]() -> PyObject* {
    std::array<PyObject*, 1> bound{};
    std::optional<core::EdnValue> tx_data;
    // The short circuit matters: bound[0] is converted only after binding has succeeded and the
    // required slot is known to be filled.
    if (!bind_arguments({"_PeerBackend.transact()", kTransactParameters}, args, nargs, kwnames,
                        bound) ||
        !convert_value("tx_data", bound[0], tx_data)) {
      return nullptr;
    }
    return hand_over(transact_operation(as_peer(self)->handle, std::move(*tx_data)));
  });
}

PyObject* query_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded_unforked([&]() -> PyObject* {
    std::array<PyObject*, 4> bound{};
    if (!bind_arguments({"_DbBackend.query()", kQueryParameters}, args, nargs, kwnames, bound))
      return nullptr;
    std::optional<std::uint64_t> fuel;
    std::optional<core::EdnValue> query;
    std::vector<core::EdnValue> inputs;
    ffi::DbPair pair;
    // The order decides which error a call with several bad arguments gets: type of `args`,
    // `fuel`, `view`, `query`, then the items of `args`. For example, a list for `args` together
    // with fuel=-1 raises the TypeError about the tuple, and the fuel is never looked at. An
    // omitted fuel and None both leave it unset.
    if (!tuple_argument("args", bound[2]) ||
        !convert_argument("fuel", [&] { return to_optional_unsigned(bound[3], fuel); }) ||
        !view_argument(self, bound[0], pair) || !convert_value("query", bound[1], query) ||
        !collect_argument("args", bound[2], inputs)) {
      return nullptr;
    }
    // Both callables capture this frame's locals by reference, so neither may run after this call
    // has returned.
    return hand_over_early(
        [&](EarlyDelivery early) {
          // Moves the pair, the query and the inputs out of the frame, so the other callable must
          // not run after this one.
          return query_operation(std::move(pair), std::move(*query), std::move(inputs), fuel,
                                 std::move(early));
        },
        [&](std::move_only_function<EarlyDelivery()>& make_early,
            std::shared_ptr<std::atomic<bool>> cancel) {
          // Passes the same locals without moving them, which leaves them available to the
          // callable above.
          return start_query_at_once(pair, *query, inputs, fuel, make_early, std::move(cancel));
        });
  });
}

PyObject* pull_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded_unforked([&]() -> PyObject* {
    std::array<PyObject*, 3> bound{};
    std::optional<core::EdnValue> pattern;
    std::optional<core::EdnValue> entity;
    ffi::DbPair pair;
    // Arguments are converted in parameter order, so a bad view is reported before a bad pattern,
    // and a bad pattern before a bad entity.
    if (!bind_arguments({"_DbBackend.pull()", kPullParameters}, args, nargs, kwnames, bound) ||
        !view_argument(self, bound[0], pair) || !convert_value("pattern", bound[1], pattern) ||
        !convert_value("entity", bound[2], entity)) {
      return nullptr;
    }
    return hand_over(pull_operation(std::move(pair), std::move(*pattern), std::move(*entity)));
  });
}

PyObject* datoms_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  return guarded_unforked([&]() -> PyObject* {
    std::array<PyObject*, 4> bound{};
    if (!bind_arguments({"_DbBackend.datoms()", kDatomsParameters}, args, nargs, kwnames, bound))
      return nullptr;
    std::uint64_t limit = 0;
    std::optional<int> index;
    std::vector<core::EdnValue> components;
    ffi::DbPair pair;
    // As in query, the container type and the plain number come first and the items last. The
    // index is resolved after the view, so a view that can't be derived hides an unknown index.
    // Unlike fuel, `limit` is required and None is refused with a TypeError.
    if (!tuple_argument("components", bound[2]) ||
        !convert_argument("limit", [&] { return to_unsigned(bound[3], limit); }) ||
        !view_argument(self, bound[0], pair) ||
        !convert_argument("index", [&] { return (index = resolve_index(bound[1])).has_value(); }) ||
        !collect_argument("components", bound[2], components)) {
      return nullptr;
    }
    // The cast does no checking: the numbers that resolve_index gives have to match the values of
    // core::IndexKind.
    return hand_over(datoms_operation(std::move(pair), static_cast<core::IndexKind>(*index),
                                      std::move(components), limit));
  });
}

PyObject* stats_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded_unforked([&]() -> PyObject* {
    std::array<PyObject*, 1> bound{};
    ffi::DbPair pair;
    // `view` is required here as well; the statistics are asked for the pair derived from it,
    // which need not be the object's own.
    if (!bind_arguments({"_DbBackend.stats()", kStatsParameters}, args, nargs, kwnames, bound) ||
        !view_argument(self, bound[0], pair)) {
      return nullptr;
    }
    return hand_over(stats_operation(std::move(pair)));
  });
}

// The interpreter takes the text up to the "--" marker as the signature that inspect shows, so the
// layout must stay exact and the parameters must agree with the tables above. The class refers to
// these entries instead of copying them, so the array has to live as long as the class.
PyMethodDef peer_methods[] = {
    {"db", as_cfunction(&db_method), METH_NOARGS, "db($self)\n--\n\n"},
    {"sync", as_cfunction(&sync_method), METH_NOARGS, "sync($self)\n--\n\n"},
    {"transact", as_cfunction(&transact_method), kKeywords, "transact($self, tx_data)\n--\n\n"},
    {"close", as_cfunction(&close_method), METH_NOARGS, "close($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr}};

// `fuel=None` in the text mirrors the one optional entry of the parameter tables. The null entry
// ends the list.
PyMethodDef db_methods[] = {
    {"query", as_cfunction(&query_method), kKeywords,
     "query($self, view, query, args, fuel=None)\n--\n\n"},
    {"pull", as_cfunction(&pull_method), kKeywords, "pull($self, view, pattern, entity)\n--\n\n"},
    {"datoms", as_cfunction(&datoms_method), kKeywords,
     "datoms($self, view, index, components, limit)\n--\n\n"},
    {"stats", as_cfunction(&stats_method), kKeywords, "stats($self, view)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr}};

// The null setter makes the attribute read-only: assigning to it raises AttributeError.
PyGetSetDef peer_getters[] = {{"database_name", &peer_database_name, nullptr, nullptr, nullptr},
                              {nullptr, nullptr, nullptr, nullptr, nullptr}};
PyGetSetDef db_getters[] = {{"database_name", &db_database_name, nullptr, nullptr, nullptr},
                            {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyType_Slot peer_slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(&peer_object_dealloc)},
                            {Py_tp_methods, peer_methods},
                            {Py_tp_getset, peer_getters},
                            {0, nullptr}};
PyType_Slot db_slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(&db_object_dealloc)},
                          {Py_tp_methods, db_methods},
                          {Py_tp_getset, db_getters},
                          {0, nullptr}};

// No instance dictionary, no weak references, no documentation, and no constructor: Python
// code cannot make instances.
constexpr unsigned kFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION;
// The part of the name before the last dot becomes the class's __module__, "tavoro._tavoro". The
// size must be that of the struct as_peer casts to, since the interpreter allocates instances from
// it.
PyType_Spec peer_spec = {"tavoro._tavoro._PeerBackend", sizeof(PeerObject), 0, kFlags, peer_slots};
PyType_Spec db_spec = {"tavoro._tavoro._DbBackend", sizeof(DbObject), 0, kFlags, db_slots};

// Creates the class on the first call and gives the same one later, even for another module
// object. A failed creation leaves the slot null with the exception set, so the next call tries
// again. The slot holds the reference; the returned pointer does not carry one of its own.
PyObject* class_for(PyObject*& slot, PyObject* module, PyType_Spec& spec) {
  // Made under the interpreter lock by the module's execution step; kept for the process.
  if (slot == nullptr) slot = PyType_FromModuleAndSpec(module, &spec, nullptr);
  return slot;
}

// Both stay null until the matching class has been created through class_for.
PyObject* peer_class = nullptr;
PyObject* db_class = nullptr;

}  // namespace

PyObject* peer_backend_class(PyObject* module) {
  return class_for(peer_class, module, peer_spec);
}
PyObject* db_backend_class(PyObject* module) {
  return class_for(db_class, module, db_spec);
}
// Only reads the slot and never creates the class, so it gives null, without setting an exception,
// when peer_backend_class has not succeeded before.
PyObject* made_peer_backend_class() {
  return peer_class;
}
// Has the same precondition, here on db_backend_class.
PyObject* made_db_backend_class() {
  return db_class;
}

}  // namespace tavoro::python
