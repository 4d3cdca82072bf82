// The shared state of a running peer: its configuration, the current database value and what
// goes with it, the two bases other operations wait on, and the client of the transactor in use.
// Held by the subscription task and by the local connection and its database values.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "tavoro/core/keyword_interner.hpp"
#include "tavoro/core/schema_records.hpp"
#include "tavoro/db/db.hpp"
#include "tavoro/db/schema.hpp"
#include "tavoro/peer/peer_config.hpp"
#include "tavoro/peer/protection_state.hpp"
#include "tavoro/peer/transactor_channel.hpp"
#include "tavoro/runtime/watch.hpp"

namespace tavoro::peer {

// The part of a peer guarded by its state lock.
struct PeerState {
  // The current database value; absent only until the first handshake of a peer started without
  // a published snapshot. Once present, its interner and idents are those this state held when
  // it was last refreshed.
  std::optional<db::Db> db;
  // Decoding a report's datoms interns its new keywords here.
  core::KeywordInterner interner;
  // The schema maps of the newest handshake (before it, the published snapshot's).
  db::Schema schema;
  core::Idents idents;
  // The instant (Unix ms) of every report applied since the state was last replaced, by t.
  std::map<std::uint64_t, std::uint64_t> instants;
};

class PeerShared {
 public:
  // A peer at `applied_basis` with `state`, following through `client` the endpoint of index
  // `active_endpoint`; index basis and heartbeat interval 0.
  PeerShared(PeerConfig config, std::uint64_t applied_basis, PeerState state,
             TransactorClient client, std::size_t active_endpoint);
  PeerShared(const PeerShared&) = delete;
  PeerShared& operator=(const PeerShared&) = delete;

  // Never changed.
  const PeerConfig config;
  // Basis t of the newest transaction in the database value; published only after the value is
  // in place, so a waiter woken by it finds a value at least that new. Every send wakes.
  runtime::WatchSender<std::uint64_t> applied_basis;
  // The transactor's newest announced index basis.
  runtime::WatchSender<std::uint64_t> index_basis;
  // Written by the task that owns the subscription only; no ordering is relied on.
  std::atomic<std::size_t> active_endpoint;
  std::atomic<std::uint64_t> heartbeat_interval_ms{0};
  // The connection's protection state, built on the first operation that needs it.
  ProtectionCell protection_cell;

  // Held for the in-memory work of one item, never across a wait.
  mutable std::shared_mutex state_mutex;
  PeerState state;  // GUARDED_BY(state_mutex)

  // A copy of the client of the channel in use (a copy keeps its channel alive).
  [[nodiscard]] TransactorClient client() const;
  // Puts the client of a new channel in place; the previous one is released.
  void replace_client(TransactorClient client);

 private:
  mutable std::mutex client_mutex_;
  TransactorClient client_;  // GUARDED_BY(client_mutex_)
};

// A copy of the current database value (cheap: the value shares its maps). A peer without one
// is a broken invariant: throws std::logic_error "connection is initialized". Never happens once
// the peer has started.
[[nodiscard]] db::Db current_db(const PeerShared& peer);

// The silence limit of the live stream: the configured idle_timeout when there is one; else none
// for a heartbeat interval of 0; else three heartbeat intervals, saturating at 2^64 - 1 ms.
[[nodiscard]] std::optional<Duration> idle_timeout(const PeerShared& peer);

}  // namespace tavoro::peer
