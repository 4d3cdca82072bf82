// The result records of tavoro._api, built from native values.
#pragma once

#include <Python.h>

#include <cstdint>

#include "tavoro/python/type_cache.hpp"

namespace tavoro::python {

// Each calls the record class of `cache` with positional arguments only, in the record's order,
// and gives the new object, or null with the exception that the call raised. Object arguments
// are consumed (also on failure); a null one fails the build with its exception already set.
[[nodiscard]] PyObject* new_db_stats_object(const PythonTypeCache& cache, std::uint64_t basis_t,
                                            std::uint64_t datom_count, std::uint64_t entity_count,
                                            std::uint64_t attribute_count);
[[nodiscard]] PyObject* new_tx_report_data_object(const PythonTypeCache& cache,
                                                  std::uint64_t basis_before, std::uint64_t basis_t,
                                                  PyObject* tx_instant, PyObject* tempids,
                                                  PyObject* db_after);
[[nodiscard]] PyObject* new_datom_object(const PythonTypeCache& cache, std::uint64_t e,
                                         std::uint64_t a, PyObject* v, std::uint64_t tx,
                                         bool added);

}  // namespace tavoro::python
