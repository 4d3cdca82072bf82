/*
 * Runs database calls as coroutines: an operation awaits its boundary call, then pairs the result
 * with a converter that builds the Python object. The converters make Python objects, so they must
 * run under the interpreter lock; the coroutine bodies touch none themselves and leave that work
 * to the Outcome they return. A query can also finish through an EarlyDelivery, either started
 * directly on the calling thread or from its coroutine, which then returns an empty Outcome.
 * Closing awaits nothing.
 */
#include "database_operations.hpp"

#include <utility>

#include "backend_objects.hpp"
#include "collector_pause.hpp"
#include "py_ref.hpp"
#include "tavoro/ffi/boundary_operations.hpp"
#include "tavoro/python/result_records.hpp"
#include "tavoro/python/type_cache.hpp"
#include "tavoro/python/value_conversion.hpp"

namespace tavoro::python {
namespace {

PyObject* db_object_of(ffi::DbPair& pair) {
  return new_db_backend_object(std::move(pair));
}

PyObject* value_of(core::EdnValue& value) {
  // Lives until the returned object has been built, so the pause covers the whole conversion.
  const CollectorPause pause;
  return edn_to_python_normalized(value);
}

PyObject* tempids_dict(const ffi::TransactOutcome& out) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [tempid, id] : out.tempids) {
    PyRef key = PyRef::steal(
        PyUnicode_DecodeUTF8(tempid.data(), static_cast<Py_ssize_t>(tempid.size()), "strict"));
    PyRef value = PyRef::steal(PyLong_FromUnsignedLongLong(id));
    // The dict takes its own references, so key and value are dropped at the end of each round. A
    // tempid that occurs twice keeps its last id.
    if (!key || !value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return nullptr;
  }
  return dict.release();
}

// Moves db_after out of the outcome, so an outcome can be converted once. The parts stay in PyRefs
// until the final call, so a failure at a later step releases those already made.
PyObject* tx_report_of(ffi::TransactOutcome& out) {
  const PythonTypeCache* cache = python_type_cache();
  if (cache == nullptr) return nullptr;
  PyRef tempids = PyRef::steal(tempids_dict(out));
  if (!tempids) return nullptr;
  PyRef db_after = PyRef::steal(new_db_backend_object(std::move(out.db_after)));
  if (!db_after) return nullptr;
  PyRef instant = PyRef::steal(unix_millis_to_datetime(static_cast<std::int64_t>(out.tx_instant)));
  if (!instant) return nullptr;
  // The record builder takes over the last three references.
  return new_tx_report_data_object(*cache, out.basis_before, out.basis_t, instant.release(),
                                   tempids.release(), db_after.release());
}

PyObject* datom_list_of(std::vector<client::DatomRow>& rows) {
  const PythonTypeCache* cache = python_type_cache();
  if (cache == nullptr) return nullptr;
  const CollectorPause pause;
  // Starts empty and grows by appending, so a row that fails midway drops a list holding complete
  // records and no unset slots.
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& row : rows) {
    PyObject* v = edn_to_python_normalized(row.v);
    if (v == nullptr) return nullptr;
    PyRef datom = PyRef::steal(new_datom_object(*cache, row.e, row.a, v, row.tx, row.added));
    if (!datom || PyList_Append(list.get(), datom.get()) < 0) return nullptr;
  }
  return list.release();
}

PyObject* stats_of(client::DbStats& stats) {
  const PythonTypeCache* cache = python_type_cache();
  if (cache == nullptr) return nullptr;
  return new_db_stats_object(*cache, stats.basis_t, stats.datom_count, stats.entity_count,
                             stats.attribute_count);
}

}  // namespace

// The handle is taken by value because the coroutine frame must own it until it is moved into the
// boundary task; a reference could dangle once the caller has returned.
Operation db_operation(std::shared_ptr<ffi::PeerHandle> peer) {
  auto task = ffi::boundary_db(std::move(peer));
  auto result = co_await std::move(task);
  co_return outcome_of(std::move(result), db_object_of);
}

Operation sync_operation(std::shared_ptr<ffi::PeerHandle> peer) {
  auto task = ffi::boundary_sync(std::move(peer));
  auto result = co_await std::move(task);
  co_return outcome_of(std::move(result), db_object_of);
}

Operation transact_operation(std::shared_ptr<ffi::PeerHandle> peer, core::EdnValue tx_data) {
  auto task = ffi::boundary_transact(std::move(peer), std::move(tx_data));
  auto result = co_await std::move(task);
  co_return outcome_of(std::move(result), tx_report_of);
}

Operation close_operation(std::shared_ptr<ffi::PeerHandle> peer) {
  ffi::close_peer_handle(*peer);
  // Drops this hold right after closing instead of when the coroutine frame is destroyed.
  peer.reset();
  // A placeholder success that gives outcome_of something to convert; the converter ignores it and
  // returns a new reference to None.
  std::expected<bool, ffi::BoundaryError> closed = true;
  co_return outcome_of(std::move(closed), [](bool) { return Py_NewRef(Py_None); });
}

namespace {

// A local backend hands the engine's outcome over on the pool thread that ran the engine: it is
// converted there, with its memory still warm, and goes to the loop from there.
ffi::BoundaryQueryFinish finish_through(EarlyDelivery early) {
  // Mutable because delivering moves the call out of early, so the finish may run once. If it is
  // destroyed without running, EarlyDelivery's destructor lets the call go.
  return [early =
              std::move(early)](std::expected<core::EdnValue, ffi::BoundaryError> outcome) mutable {
    early(outcome_of(std::move(outcome), value_of));
  };
}

}  // namespace

Operation query_operation(ffi::DbPair pair, core::EdnValue query, std::vector<core::EdnValue> args,
                          std::optional<std::uint64_t> fuel, EarlyDelivery early) {
  auto task = ffi::boundary_query_finishing(std::move(pair), std::move(query), std::move(args),
                                            fuel, finish_through(std::move(early)));
  auto result = co_await std::move(task);
  // The result has three cases: an error, an empty optional when the finish has already taken the
  // outcome, or a value still to be converted here.
  if (!result)
    co_return outcome_of<core::EdnValue>(std::unexpected(std::move(result.error())), value_of);
  // run_call stops at an empty Outcome and schedules nothing, so the future is not settled a
  // second time.
  if (!*result) co_return Outcome{};  // delivered early
  co_return outcome_of<core::EdnValue>(**std::move(result), value_of);
}

// Query and args come by reference because after false the caller falls back to query_operation,
// which still needs them.
bool start_query_at_once(const ffi::DbPair& pair, core::EdnValue& query,
                         std::vector<core::EdnValue>& args, std::optional<std::uint64_t> fuel,
                         std::move_only_function<EarlyDelivery()>& make_early,
                         std::shared_ptr<std::atomic<bool>> cancel) {
  // Wrapped in a factory so that an EarlyDelivery, and with it a hold on the call, is made just
  // when the boundary asks for a finish.
  std::move_only_function<ffi::BoundaryQueryFinish()> make_finish = [&make_early] {
    return finish_through(make_early());
  };
  // This path has no task to abort, so the cancel flag is what carries a cancellation of the
  // future to the running query.
  return ffi::boundary_start_query(pair, query, args, fuel, make_finish, std::move(cancel));
}

Operation pull_operation(ffi::DbPair pair, core::EdnValue pattern, core::EdnValue entity) {
  auto task = ffi::boundary_pull(std::move(pair), std::move(pattern), std::move(entity));
  auto result = co_await std::move(task);
  co_return outcome_of(std::move(result), value_of);
}

Operation datoms_operation(ffi::DbPair pair, core::IndexKind index,
                           std::vector<core::EdnValue> components, std::uint64_t limit) {
  auto task = ffi::boundary_datoms(std::move(pair), index, std::move(components), limit);
  auto result = co_await std::move(task);
  co_return outcome_of(std::move(result), datom_list_of);
}

Operation stats_operation(ffi::DbPair pair) {
  auto task = ffi::boundary_stats(std::move(pair));
  auto result = co_await std::move(task);
  co_return outcome_of(std::move(result), stats_of);
}

}  // namespace tavoro::python
