/*
 * Keeps the lifetime of peer handles and the database handles derived from them. A peer owns the
 * shared connection and lists its children weakly; a child holds its own view and backend
 * reference. Closing a peer clears the connection first and then its children, while registration
 * checks the connection under the children lock, so no child stays open past a concurrent close.
 * Operations work on copies taken under a lock, so a close does not interrupt them.
 */
#include "tavoro/ffi/handles.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "tavoro/ffi/boundary_conversions.hpp"

namespace tavoro::ffi {
namespace {

// The answer can be outdated once the lock is released; registration relies on the children lock
// to make it dependable.
bool connection_present(PeerHandle& handle) {
  const std::lock_guard lock(handle.connection_mutex);
  return handle.connection != nullptr;
}

std::expected<DbPair, BoundaryError> view_handle(const DbPair& pair, client::ViewSelector view) {
  auto target = db_handle_target(pair);
  if (!target) return std::unexpected(std::move(target.error()));
  // The new selector replaces the view of the given pair and is not combined with it: "since 5"
  // taken from an "as of 9" handle carries only the 5. The backend is shared and no request is
  // made.
  return register_db_handle(client::DbTarget{view, std::move(target->backend)}, pair.peer);
}

}  // namespace

std::shared_ptr<PeerHandle> new_peer_handle(std::shared_ptr<const client::PeerBackend> connection) {
  auto handle = std::make_shared<PeerHandle>();
  // The name is copied before the connection is moved away, so it stays readable after a close.
  // The connection must not be null.
  handle->database_name = std::string(connection->database_name());
  handle->connection = std::move(connection);
  return handle;
}

std::expected<std::shared_ptr<const client::PeerBackend>, BoundaryError> peer_handle_connection(
    PeerHandle& handle) {
  const std::lock_guard lock(handle.connection_mutex);
  if (!handle.connection) return std::unexpected(boundary_peer_closed());
  return handle.connection;
}

std::expected<client::DbTarget, BoundaryError> db_handle_target(const DbPair& pair) {
  // Checking the peer first refuses a child that a running close has not reached yet. The two
  // locks are taken in turn, not nested.
  if (!connection_present(*pair.peer)) return std::unexpected(boundary_peer_closed());
  const std::lock_guard lock(pair.db->mutex);
  if (!pair.db->target) return std::unexpected(boundary_peer_closed());
  return *pair.db->target;
}

DbPair register_db_handle(client::DbTarget target, std::shared_ptr<PeerHandle> peer) {
  auto db = std::make_shared<DbHandle>();
  db->target = std::move(target);
  {
    // The connection lock is taken inside this one. Code that holds the connection lock must not
    // take the children lock, or the two could deadlock; close_peer_handle releases the first
    // before taking the second.
    std::unique_lock children(peer->children_mutex);
    // Checked under the children lock: either this registration lands in the list before a
    // concurrent close takes it, or it sees the connection gone and closes the handle itself.
    if (connection_present(*peer)) {
      // Pruning on each registration keeps released handles from piling up in the list.
      std::erase_if(peer->children, [](const std::weak_ptr<DbHandle>& w) { return w.expired(); });
      peer->children.push_back(db);
      return DbPair{std::move(db), std::move(peer)};
    }
  }
  // The peer is already closed, so the caller gets a handle whose every use reports "peer is
  // closed".
  close_db_handle(*db);
  return DbPair{std::move(db), std::move(peer)};
}

std::expected<DbPair, BoundaryError> db_handle_as_of(const DbPair& pair, std::uint64_t basis_t) {
  return view_handle(pair, client::ViewSelector::as_of(basis_t));
}
std::expected<DbPair, BoundaryError> db_handle_since(const DbPair& pair, std::uint64_t basis_t) {
  return view_handle(pair, client::ViewSelector::since(basis_t));
}
std::expected<DbPair, BoundaryError> db_handle_history(const DbPair& pair) {
  return view_handle(pair, client::ViewSelector::history());
}
std::expected<DbPair, BoundaryError> db_handle_as_of_instant(const DbPair& pair,
                                                             std::int64_t millis) {
  return view_handle(pair, client::ViewSelector::as_of_instant(millis));
}
std::expected<DbPair, BoundaryError> db_handle_since_instant(const DbPair& pair,
                                                             std::int64_t millis) {
  return view_handle(pair, client::ViewSelector::since_instant(millis));
}

void close_peer_handle(PeerHandle& handle) {
  {
    const std::lock_guard lock(handle.connection_mutex);
    // The last reference shuts the connection down by its own release.
    handle.connection.reset();
  }
  std::vector<std::weak_ptr<DbHandle>> children;
  {
    const std::lock_guard lock(handle.children_mutex);
    // Swapping the list out lets the children be closed without holding the lock.
    children.swap(handle.children);
  }
  for (auto& entry : children) {
    // A handle being released concurrently fails to upgrade and is skipped, never revived.
    if (auto child = entry.lock()) close_db_handle(*child);
  }
}

void close_db_handle(DbHandle& handle) {
  const std::lock_guard lock(handle.mutex);
  // Closing again is harmless, since resetting an empty target does nothing.
  handle.target.reset();
}

// Counts list entries, including those of released handles that no registration has pruned yet.
std::size_t peer_handle_child_entries(PeerHandle& handle) {
  const std::lock_guard lock(handle.children_mutex);
  return handle.children.size();
}

}  // namespace tavoro::ffi
