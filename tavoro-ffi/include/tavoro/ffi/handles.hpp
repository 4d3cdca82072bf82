// The handles behind the module's two classes: a PeerHandle per connection and a DbHandle per
// database object. Closing a connection empties its PeerHandle and every DbHandle registered
// under it, so later calls on either fail with ClosedError "peer is closed", while operations
// already running keep the backends they took and finish.
//
// Lock order: the only nesting is children lock, then connection lock (register_db_handle).
// Every other path takes one lock at a time. None is held across a wait, and none needs the
// interpreter lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tavoro/client/db_target.hpp"
#include "tavoro/client/peer_backend.hpp"
#include "tavoro/ffi/boundary_error.hpp"

namespace tavoro::ffi {

struct DbHandle {
  std::mutex mutex;
  std::optional<client::DbTarget> target;  // guarded by mutex; absent once closed
};

struct PeerHandle {
  // Copied once from the connection; stays readable after closing.
  std::string database_name;

  std::mutex connection_mutex;
  std::shared_ptr<const client::PeerBackend> connection;  // guarded by connection_mutex

  std::mutex children_mutex;
  // Every database handle registered under this connection that may still be alive, in
  // registration order. Weak: the list never keeps a handle alive. Guarded by children_mutex.
  std::vector<std::weak_ptr<DbHandle>> children;
};

// The unit database operations act on: what to read and the connection that must still be open.
struct DbPair {
  std::shared_ptr<DbHandle> db;
  std::shared_ptr<PeerHandle> peer;
};

// A new open handle over `connection`, with its database name copied and no children.
[[nodiscard]] std::shared_ptr<PeerHandle> new_peer_handle(
    std::shared_ptr<const client::PeerBackend> connection);

// The live connection, or ClosedError "peer is closed".
[[nodiscard]] std::expected<std::shared_ptr<const client::PeerBackend>, BoundaryError>
peer_handle_connection(PeerHandle& handle);

// A copy of the pair's target, or ClosedError "peer is closed" when the connection or the
// database handle is closed. Takes the connection lock and releases it before the handle's lock.
[[nodiscard]] std::expected<client::DbTarget, BoundaryError> db_handle_target(const DbPair& pair);

// A new handle holding `target`, registered under `peer` (dead entries are pruned first). Never
// fails: under a closed connection the new handle is closed at birth.
[[nodiscard]] DbPair register_db_handle(client::DbTarget target, std::shared_ptr<PeerHandle> peer);

// A new handle with the given view over the pair's backend (the pair's own view is replaced,
// never combined), registered under the same connection; or the closed error.
[[nodiscard]] std::expected<DbPair, BoundaryError> db_handle_as_of(const DbPair& pair,
                                                                   std::uint64_t basis_t);
[[nodiscard]] std::expected<DbPair, BoundaryError> db_handle_since(const DbPair& pair,
                                                                   std::uint64_t basis_t);
[[nodiscard]] std::expected<DbPair, BoundaryError> db_handle_history(const DbPair& pair);
[[nodiscard]] std::expected<DbPair, BoundaryError> db_handle_as_of_instant(const DbPair& pair,
                                                                           std::int64_t millis);
[[nodiscard]] std::expected<DbPair, BoundaryError> db_handle_since_instant(const DbPair& pair,
                                                                           std::int64_t millis);

// Drops the connection, then closes every live child. Idempotent; never blocks on anything but
// the handles' own short locks.
void close_peer_handle(PeerHandle& handle);

// Drops the handle's target. Idempotent.
void close_db_handle(DbHandle& handle);

// The number of entries in the children list now, live or not. For tests.
[[nodiscard]] std::size_t peer_handle_child_entries(PeerHandle& handle);

}  // namespace tavoro::ffi
