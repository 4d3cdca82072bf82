// LocalClient: the connection backend of a local connection. It embeds a started peer whose
// subscription keeps a database value current in memory; db answers from that value, sync and
// transact talk to the transactor the peer follows and then wait for the peer to catch up.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "tavoro/client/peer_backend.hpp"
#include "tavoro/db/db.hpp"
#include "tavoro/peer/peer_error.hpp"
#include "tavoro/peer/peer_shared.hpp"
#include "tavoro/peer/peer_start.hpp"

namespace tavoro::client {

// Holds nothing but its share of the running peer; every operation keeps its state in its own
// future, so any number may run at once.
class LocalClient final : public PeerBackend {
 public:
  // REQUIRES: `peer` is not null and has started (it holds a database value).
  explicit LocalClient(peer::SharedRunningPeer peer);

  // The configured database name. Never fails.
  [[nodiscard]] std::string_view database_name() const noexcept override;

  // A LocalDb over the peer's current value, under ViewSelector::Current. Sends nothing and
  // never fails.
  [[nodiscard]] ClientTask<DbTarget> db() const override;

  // Asks the transactor for its basis (no retry), then waits without a time limit until the
  // peer has applied it. Fails with ClientError::Peer: the call's Status, or Closed when the
  // peer's subscription is gone.
  [[nodiscard]] ClientTask<DbTarget> sync() const override;

  // Seals the forms when the schema protects any attribute, encodes them once and sends them,
  // retrying every reconnect_delay while the failure is a failover failure and the failover
  // window (counted from the first attempt) has not passed; then decodes the tempids and waits
  // until the peer has applied the new basis. db_after is the peer's value at that moment (it
  // may be newer). Fails with ClientError::Peer: sealing errors, the last attempt's Status,
  // the tempids' Wire or Protocol error (returned without waiting), Closed.
  [[nodiscard]] ClientTask<TransactResult> transact(
      std::vector<core::EdnValue> tx_data) const override;

  [[nodiscard]] const peer::SharedRunningPeer& peer() const noexcept { return peer_; }

 private:
  peer::SharedRunningPeer peer_;
};

// Waits until `peer`'s applied basis is at least `target`, then returns its current value (whose
// basis is then at least `target`). No time limit; fails with PeerError Closed ("connection
// closed") when the subscription's sender is gone first.
[[nodiscard]] asio::awaitable<std::expected<db::Db, peer::PeerError>> await_snapshot_basis(
    std::shared_ptr<peer::PeerShared> peer, std::uint64_t target);

}  // namespace tavoro::client
