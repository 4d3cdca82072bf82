/*
 * Runs database operations for peer and database handles and translates their outcomes into
 * boundary terms. Each operation first takes a shared reference to the backend, which fails if the
 * handle is closed, then awaits the backend's task and converts a client error on failure.
 * Operations that yield a new database value register it under the peer, so closing the peer
 * closes it too. The reference keeps the backend alive while a call is running, even if the handle
 * is closed meanwhile.
 */
#include "tavoro/ffi/boundary_operations.hpp"

#include "tavoro/ffi/boundary_client_error.hpp"
#include "tavoro/ffi/boundary_conversions.hpp"

namespace tavoro::ffi {
namespace {

// The result type cannot be deduced from the error, so callers name it to match their own return
// type.
template <class T>
std::expected<T, BoundaryError> failed(client::ClientError error) {
  return std::unexpected(boundary_error_from_client(std::move(error)));
}

// `finish` as a backend's QueryFinish: the outcome in the boundary's terms.
client::QueryFinish client_finish(BoundaryQueryFinish finish) {
  // The callback is moved into the closure, which therefore owns it until the backend runs or
  // drops it.
  return [finish = std::move(finish)](
             std::expected<client::QueryResult, client::ClientError> outcome) mutable {
    if (!outcome) {
      finish(failed<core::EdnValue>(std::move(outcome.error())));
    } else {
      finish(std::move(outcome->value));
    }
  };
}

enum class TargetCall { Db, Sync };

// Fetching the current database and syncing differ only in the backend call; taking the
// connection, error handling and registration are shared.
BoundaryTask<DbPair> connection_target(std::shared_ptr<PeerHandle> peer, TargetCall call) {
  auto connection = peer_handle_connection(*peer);
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  auto task = call == TargetCall::Db ? (*connection)->db() : (*connection)->sync();
  auto target = co_await std::move(task);
  // Drops this call's reference once the work is over, on success and failure alike. The coroutine
  // frame can outlive its result, and a reference left in it would hold off the shutdown that
  // follows a close.
  connection->reset();
  if (!target) co_return failed<DbPair>(std::move(target.error()));
  // If the peer was closed during the wait, this still succeeds, but the new handle comes back
  // already closed.
  co_return register_db_handle(std::move(*target), std::move(peer));
}

}  // namespace

BoundaryTask<DbPair> boundary_db(std::shared_ptr<PeerHandle> peer) {
  return connection_target(std::move(peer), TargetCall::Db);
}

BoundaryTask<DbPair> boundary_sync(std::shared_ptr<PeerHandle> peer) {
  return connection_target(std::move(peer), TargetCall::Sync);
}

BoundaryTask<TransactOutcome> boundary_transact(std::shared_ptr<PeerHandle> peer,
                                                core::EdnValue tx_data) {
  // The shape is checked before the connection, so data that is not a vector gives a decode error
  // even on a closed peer.
  if (tx_data.kind() != core::EdnKind::Vector)
    co_return std::unexpected(boundary_tx_data_not_vector());
  auto connection = peer_handle_connection(*peer);
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  // Each top-level element is a form of its own: a vector of two maps submits two forms.
  const auto forms = tx_data.items();
  auto task = (*connection)->transact(std::vector<core::EdnValue>(forms.begin(), forms.end()));
  auto result = co_await std::move(task);
  connection->reset();
  if (!result) co_return failed<TransactOutcome>(std::move(result.error()));
  // The last two members start empty and are filled in below.
  TransactOutcome out{result->basis_before, result->basis_t, result->tx_instant, {}, {}};
  // The map is already ordered by the text's bytes; the pairs keep that order.
  out.tempids.reserve(result->tempids.size());
  for (auto& [tempid, id] : result->tempids)
    out.tempids.emplace_back(tempid, id.value);
  // The transaction has already succeeded here. A peer closed in the meantime therefore yields a
  // closed handle inside a successful outcome, not an error that would hide the new basis.
  out.db_after = register_db_handle(std::move(result->db_after), std::move(peer));
  co_return out;
}

BoundaryTask<core::EdnValue> boundary_query(DbPair pair, core::EdnValue query,
                                            std::vector<core::EdnValue> args,
                                            std::optional<std::uint64_t> fuel) {
  // This is a copy of the handle's view and backend reference, so closing the handle during the
  // query does not pull the backend away from it.
  auto target = db_handle_target(pair);
  if (!target) co_return std::unexpected(std::move(target.error()));
  auto task = target->backend->query(target->view, std::move(query), std::move(args), fuel);
  auto result = co_await std::move(task);
  target->backend.reset();
  if (!result) co_return failed<core::EdnValue>(std::move(result.error()));
  co_return std::move(result->value);
}

BoundaryTask<std::optional<core::EdnValue>> boundary_query_finishing(
    DbPair pair, core::EdnValue query, std::vector<core::EdnValue> args,
    std::optional<std::uint64_t> fuel, BoundaryQueryFinish finish) {
  auto target = db_handle_target(pair);
  if (!target) co_return std::unexpected(std::move(target.error()));
  // Stays null when the caller gave no callback. Wrapping an empty one would produce a closure
  // that looks callable and fails when invoked.
  client::QueryFinish on_pool = nullptr;
  if (finish) on_pool = client_finish(std::move(finish));
  auto task = target->backend->query_finishing(target->view, std::move(query), std::move(args),
                                               fuel, std::move(on_pool));
  auto result = co_await std::move(task);
  target->backend.reset();
  if (!result) co_return failed<std::optional<core::EdnValue>>(std::move(result.error()));
  // An empty answer is a success without a value, kept apart from both an error and a returned
  // value.
  if (!*result) co_return std::nullopt;
  co_return std::optional<core::EdnValue>(std::move((*result)->value));
}

bool boundary_start_query(const DbPair& pair, core::EdnValue& query,
                          std::vector<core::EdnValue>& args, std::optional<std::uint64_t> fuel,
                          std::move_only_function<BoundaryQueryFinish()>& make_finish,
                          std::shared_ptr<std::atomic<bool>> cancel) {
  // On a closed handle the function returns false before using the query, the arguments or the
  // callback factory, so the caller still has them all and can take another route.
  auto target = db_handle_target(pair);
  if (!target) return false;
  // The factory is borrowed by reference and the wrapper is a local, so the backend may call it
  // only while start_query is running. The caller's callback is not made until then.
  std::move_only_function<client::QueryFinish()> make_on_pool = [&make_finish] {
    return client_finish(make_finish());
  };
  // The query and arguments are passed on as the caller's own objects, not moved here; whether
  // they are consumed is up to the backend.
  return target->backend->start_query(target->view, query, args, fuel, make_on_pool,
                                      std::move(cancel));
}

BoundaryTask<core::EdnValue> boundary_pull(DbPair pair, core::EdnValue pattern,
                                           core::EdnValue entity) {
  auto target = db_handle_target(pair);
  if (!target) co_return std::unexpected(std::move(target.error()));
  auto task = target->backend->pull(target->view, std::move(pattern), std::move(entity));
  auto result = co_await std::move(task);
  target->backend.reset();
  if (!result) co_return failed<core::EdnValue>(std::move(result.error()));
  co_return std::move(*result);
}

BoundaryTask<std::vector<client::DatomRow>> boundary_datoms(DbPair pair, core::IndexKind index,
                                                            std::vector<core::EdnValue> components,
                                                            std::uint64_t limit) {
  // A closed handle is reported before any component is handed over, and the limit goes to the
  // backend unchanged.
  auto target = db_handle_target(pair);
  if (!target) co_return std::unexpected(std::move(target.error()));
  auto task = target->backend->datoms(target->view, index, std::move(components), limit);
  auto result = co_await std::move(task);
  target->backend.reset();
  if (!result) co_return failed<std::vector<client::DatomRow>>(std::move(result.error()));
  co_return std::move(*result);
}

BoundaryTask<client::DbStats> boundary_stats(DbPair pair) {
  auto target = db_handle_target(pair);
  if (!target) co_return std::unexpected(std::move(target.error()));
  auto task = target->backend->stats(target->view);
  auto result = co_await std::move(task);
  // Released before the result is examined, so the failure path does not keep the backend alive
  // either.
  target->backend.reset();
  if (!result) co_return failed<client::DbStats>(std::move(result.error()));
  co_return *result;
}

}  // namespace tavoro::ffi
