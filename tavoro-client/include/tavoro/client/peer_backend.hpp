// PeerBackend: a connection to one database, local (an embedded peer) or remote (a peer server),
// and TransactResult, what its transact returns. Shared by std::shared_ptr between the
// connection handle and every operation in flight; there is no close.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tavoro/client/client_task.hpp"
#include "tavoro/client/db_target.hpp"
#include "tavoro/core/edn.hpp"
#include "tavoro/core/entity_id.hpp"

namespace tavoro::client {

struct TransactResult {
  std::uint64_t basis_before = 0;  // the database basis before the transaction
  std::uint64_t basis_t = 0;       // the basis the transaction produced
  std::uint64_t tx_instant = 0;    // the transaction's instant, Unix milliseconds
  // Each temporary id of the transaction data and the entity it resolved to, ordered by the
  // text's bytes (std::string compares as unsigned bytes).
  std::map<std::string, core::EntityId> tempids;
  // The database after the transaction.
  DbTarget db_after;
};

// The operations keep this order.
class PeerBackend {
 public:
  virtual ~PeerBackend() = default;

  // The connection's database name, the same for its whole life; valid while the backend lives.
  [[nodiscard]] virtual std::string_view database_name() const noexcept = 0;

  // A target with ViewSelector::Current over the connection's database.
  [[nodiscard]] virtual ClientTask<DbTarget> db() const = 0;

  // Transacts `tx_data` (the transaction's forms, in order) and reports what it did.
  [[nodiscard]] virtual ClientTask<TransactResult> transact(
      std::vector<core::EdnValue> tx_data) const = 0;

  // A target with ViewSelector::Current that has caught up with the database as it is at the
  // time of the call (a connection that always reads from its server answers like db).
  [[nodiscard]] virtual ClientTask<DbTarget> sync() const = 0;

 protected:
  PeerBackend() = default;
  PeerBackend(const PeerBackend&) = default;
  PeerBackend& operator=(const PeerBackend&) = default;
};

}  // namespace tavoro::client
