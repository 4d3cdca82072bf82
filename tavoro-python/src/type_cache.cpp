#include "tavoro/python/type_cache.hpp"

#include <pthread.h>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>

#include "py_ref.hpp"

namespace tavoro::python {
namespace {

// Held while a thread builds the cache. Recursive: importing the package may convert values
// on the building thread, which then finds the build in progress and attempts it itself.
std::recursive_mutex build_mutex;

// A child forked while another thread was building inherits the lock held by a thread it does
// not have; it gets a fresh one and builds the cache itself. Only the forking thread runs in the
// child, and it was not building: it was in fork().
void renew_build_mutex() {
  std::construct_at(&build_mutex);
}

struct Lookup {
  int module;  // index into the modules imported for the build
  const char* attribute;
};

// Field order of PythonTypeCache. Module 3 is `timezone` of datetime, module 4 uuid.
constexpr std::array<Lookup, 12> kLookups = {{
    {0, "Keyword"},
    {0, "Symbol"},
    {0, "EntityId"},
    {0, "EdnList"},
    {0, "Tagged"},
    {1, "datetime"},
    {3, "utc"},
    {4, "UUID"},
    {2, "_unix_millis"},
    {2, "_TxReportData"},
    {2, "Datom"},
    {2, "DbStats"},
}};

PyRef attribute(const PyRef& object, const char* name) {
  return PyRef::steal(PyObject_GetAttrString(object.get(), name));
}

// The build itself, in the documented order; null with the exception set on failure.
const PythonTypeCache* build() {
  std::array<PyRef, 5> modules;
  modules[0] = PyRef::steal(PyImport_ImportModule("tavoro.values"));
  if (!modules[0]) return nullptr;
  modules[1] = PyRef::steal(PyImport_ImportModule("datetime"));
  if (!modules[1]) return nullptr;
  modules[2] = PyRef::steal(PyImport_ImportModule("tavoro._api"));
  if (!modules[2]) return nullptr;
  std::array<PyRef, kLookups.size()> fields;
  for (std::size_t i = 0; i < kLookups.size(); ++i) {
    const Lookup& lookup = kLookups[i];
    if (lookup.module == 3 && !modules[3]) {
      modules[3] = attribute(modules[1], "timezone");
      if (!modules[3]) return nullptr;
    }
    if (lookup.module == 4 && !modules[4]) {
      modules[4] = PyRef::steal(PyImport_ImportModule("uuid"));
      if (!modules[4]) return nullptr;
    }
    fields[i] = attribute(modules[static_cast<std::size_t>(lookup.module)], lookup.attribute);
    if (!fields[i]) return nullptr;
  }
  // Lives for the rest of the process, as do the references it holds.
  auto* cache = new PythonTypeCache{};
  PyObject** slots[] = {&cache->keyword_class,
                        &cache->symbol_class,
                        &cache->entity_id_class,
                        &cache->edn_list_class,
                        &cache->tagged_class,
                        &cache->datetime_class,
                        &cache->utc,
                        &cache->uuid_class,
                        &cache->unix_millis,
                        &cache->tx_report_data_class,
                        &cache->datom_class,
                        &cache->db_stats_class};
  for (std::size_t i = 0; i < fields.size(); ++i)
    *slots[i] = fields[i].release();
  return cache;
}

}  // namespace

namespace detail {

std::atomic<const PythonTypeCache*> built_type_cache{nullptr};

// The slow path of python_type_cache: the cache is not built yet, or was not when the caller
// looked.
const PythonTypeCache* build_type_cache() {
  // Registered before the lock is first taken, and under the interpreter lock, which orders the
  // first callers.
  static const bool renews_after_fork = pthread_atfork(nullptr, nullptr, &renew_build_mutex) == 0;
  (void)renews_after_fork;
  // Wait for the guard without the interpreter lock: the builder needs it for its imports.
  PyThreadState* thread = PyEval_SaveThread();
  std::unique_lock lock(build_mutex);
  PyEval_RestoreThread(thread);
  if (const PythonTypeCache* cache = built_type_cache.load(std::memory_order_acquire)) return cache;
  const PythonTypeCache* cache = build();
  if (cache != nullptr) built_type_cache.store(cache, std::memory_order_release);
  return cache;
}

}  // namespace detail

}  // namespace tavoro::python
