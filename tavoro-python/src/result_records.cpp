/*
 * Builds instances of the Python record classes held in the type cache by calling each class with
 * positional arguments. The constructors turn their integers into new Python objects and hand
 * these, with the objects they were given, to one helper that takes over every reference. They
 * check no conversion themselves: a failed one arrives as a null argument, and the helper then
 * returns null without making the call.
 */
#include "tavoro/python/result_records.hpp"

#include <array>
#include <initializer_list>
#include <vector>

#include "py_ref.hpp"

namespace tavoro::python {
namespace {

PyObject* call_record(PyObject* cls, std::initializer_list<PyObject*> arguments) {
  // Every argument is owned from here on, whatever happens.
  std::vector<PyRef> owned;
  owned.reserve(arguments.size());
  // Adopts all arguments before testing any, so if the third of five is null, the other four are
  // still released.
  for (PyObject* argument : arguments)
    owned.push_back(PyRef::steal(argument));
  for (const PyRef& argument : owned) {
    if (!argument) return nullptr;
  }
  PyRef tuple = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(owned.size())));
  if (!tuple) return nullptr;
  // Filled slots belong to the tuple and the rest to `owned`, so an early return releases both.
  for (std::size_t i = 0; i < owned.size(); ++i) {
    // PyTuple_SetItem steals the reference.
    if (PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(i), owned[i].release()) < 0)
      return nullptr;
  }
  return PyObject_Call(cls, tuple.get(), nullptr);
}

PyObject* unsigned_int(std::uint64_t value) {
  return PyLong_FromUnsignedLongLong(value);
}

}  // namespace

PyObject* new_db_stats_object(const PythonTypeCache& cache, std::uint64_t basis_t,
                              std::uint64_t datom_count, std::uint64_t entity_count,
                              std::uint64_t attribute_count) {
  return call_record(cache.db_stats_class,
                     {unsigned_int(basis_t), unsigned_int(datom_count), unsigned_int(entity_count),
                      unsigned_int(attribute_count)});
}

PyObject* new_tx_report_data_object(const PythonTypeCache& cache, std::uint64_t basis_before,
                                    std::uint64_t basis_t, PyObject* tx_instant, PyObject* tempids,
                                    PyObject* db_after) {
  return call_record(cache.tx_report_data_class, {unsigned_int(basis_before), unsigned_int(basis_t),
                                                  tx_instant, tempids, db_after});
}

// Consumes the reference to `v`, even when null is returned.
PyObject* new_datom_object(const PythonTypeCache& cache, std::uint64_t e, std::uint64_t a,
                           PyObject* v, std::uint64_t tx, bool added) {
  return call_record(cache.datom_class, {unsigned_int(e), unsigned_int(a), v, unsigned_int(tx),
                                         PyBool_FromLong(added ? 1 : 0)});
}

}  // namespace tavoro::python
