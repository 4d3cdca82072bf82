// The database operations behind the module's methods, without any Python object: each takes
// the live backend out of its handle (ClosedError "peer is closed" when closed), awaits one
// interface operation and gives its result or the BoundaryError of its failure. Building the
// Python result is the caller's, under the interpreter lock, after the last wait.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "tavoro/client/db_backend.hpp"
#include "tavoro/core/edn.hpp"
#include "tavoro/ffi/boundary_error.hpp"
#include "tavoro/ffi/handles.hpp"

namespace tavoro::ffi {

template <class T>
using BoundaryTask = asio::awaitable<std::expected<T, BoundaryError>>;

// What a transaction gives, ready for its Python record: the tempids ascending by their text's
// bytes, and the database after it registered as a child of the connection.
struct TransactOutcome {
  std::uint64_t basis_before = 0;
  std::uint64_t basis_t = 0;
  std::uint64_t tx_instant = 0;  // Unix milliseconds
  std::vector<std::pair<std::string, std::uint64_t>> tempids;
  DbPair db_after;
};

// db and sync: the connection's target registered as a new child of `peer`.
[[nodiscard]] BoundaryTask<DbPair> boundary_db(std::shared_ptr<PeerHandle> peer);
[[nodiscard]] BoundaryTask<DbPair> boundary_sync(std::shared_ptr<PeerHandle> peer);

// `tx_data` must be a vector (DecodeError "transaction data must be a vector of forms", checked
// before the handle, so also on a closed connection); its forms are transacted in order.
[[nodiscard]] BoundaryTask<TransactOutcome> boundary_transact(std::shared_ptr<PeerHandle> peer,
                                                              core::EdnValue tx_data);

// The reads through a database pair, under the pair's own view.
[[nodiscard]] BoundaryTask<core::EdnValue> boundary_query(DbPair pair, core::EdnValue query,
                                                          std::vector<core::EdnValue> args,
                                                          std::optional<std::uint64_t> fuel);

// Takes a query's outcome on the blocking-pool thread where the backend made it.
using BoundaryQueryFinish =
    std::move_only_function<void(std::expected<core::EdnValue, BoundaryError>)>;

// As boundary_query, but a backend that makes the outcome on the blocking pool hands it to
// `finish` there and the task completes with std::nullopt (DbBackend::query_finishing); a
// failure before the backend's work starts (a closed handle, a query that does not parse) is
// returned, as is every outcome of a backend that does not hand it on.
[[nodiscard]] BoundaryTask<std::optional<core::EdnValue>> boundary_query_finishing(
    DbPair pair, core::EdnValue query, std::vector<core::EdnValue> args,
    std::optional<std::uint64_t> fuel, BoundaryQueryFinish finish);

// As boundary_query_finishing, without a task, from any thread (DbBackend::start_query): true
// when the backend took the query, whose outcome then goes to the BoundaryQueryFinish that
// `make_finish` returns, on the pool thread; false, with nothing taken, when the handle is
// closed or the backend cannot start it at once, so that boundary_query_finishing reports why.
// Raising `cancel` stops the run.
[[nodiscard]] bool boundary_start_query(const DbPair& pair, core::EdnValue& query,
                                        std::vector<core::EdnValue>& args,
                                        std::optional<std::uint64_t> fuel,
                                        std::move_only_function<BoundaryQueryFinish()>& make_finish,
                                        std::shared_ptr<std::atomic<bool>> cancel);

[[nodiscard]] BoundaryTask<core::EdnValue> boundary_pull(DbPair pair, core::EdnValue pattern,
                                                         core::EdnValue entity);
[[nodiscard]] BoundaryTask<std::vector<client::DatomRow>> boundary_datoms(
    DbPair pair, core::IndexKind index, std::vector<core::EdnValue> components,
    std::uint64_t limit);
[[nodiscard]] BoundaryTask<client::DbStats> boundary_stats(DbPair pair);

}  // namespace tavoro::ffi
