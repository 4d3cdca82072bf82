// The Python classes that value conversion and the result records need, looked up once.
#pragma once

#include <Python.h>

#include <atomic>

namespace tavoro::python {

// Strong references, kept for the rest of the process once built.
struct PythonTypeCache {
  PyObject* keyword_class;
  PyObject* symbol_class;
  PyObject* entity_id_class;
  PyObject* edn_list_class;
  PyObject* tagged_class;
  PyObject* datetime_class;
  PyObject* utc;
  PyObject* uuid_class;
  PyObject* unix_millis;
  PyObject* tx_report_data_class;
  PyObject* datom_class;
  PyObject* db_stats_class;
};

// The cache, built on first use: imports tavoro.values, datetime and tavoro._api, takes the
// classes in field order (with uuid imported just before UUID is taken). The first failing import
// or lookup ends the build with that exception set and a null result; the cache then stays
// unbuilt and the next call builds it again. Once built it is never rebuilt or released.
// REQUIRES: the interpreter lock is held. A thread that finds another one building waits with
// the lock released.
[[nodiscard]] inline const PythonTypeCache* python_type_cache();

namespace detail {
extern std::atomic<const PythonTypeCache*> built_type_cache;
[[nodiscard]] const PythonTypeCache* build_type_cache();
}  // namespace detail

// Inline: every conversion of a keyword or an entity id asks for the cache, almost always built.
inline const PythonTypeCache* python_type_cache() {
  if (const PythonTypeCache* cache = detail::built_type_cache.load(std::memory_order_acquire))
    return cache;
  return detail::build_type_cache();
}

}  // namespace tavoro::python
