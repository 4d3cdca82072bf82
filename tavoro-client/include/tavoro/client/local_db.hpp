// LocalDb: the database backend of a local connection. It answers every read from one snapshot
// of the embedded peer's database value, read through the connection's protection state; no
// read leaves the process. Also the steps the local backend shares: applying a view, resolving
// an entity designator and turning query arguments into query inputs.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavoro/client/client_error.hpp"
#include "tavoro/client/db_backend.hpp"
#include "tavoro/client/view_selector.hpp"
#include "tavoro/core/edn.hpp"
#include "tavoro/db/db.hpp"
#include "tavoro/peer/peer_start.hpp"
#include "tavoro/query/query_input.hpp"

namespace tavoro::client {

// Immutable once built; shared by every DbTarget naming it and every operation in flight. The
// engine's work (queries, pulls, scans) runs on the blocking pool, so a long read never holds an
// async worker that the subscription and gRPC completions need.
class LocalDb final : public DbBackend {
 public:
  // REQUIRES: `peer` is not null.
  LocalDb(db::Db snapshot, peer::SharedRunningPeer peer);

  [[nodiscard]] std::string_view database_name() const noexcept override;

  // Fails with ClientError::Query for a query that does not parse, a second database source
  // ("the local fluent API binds a single database source"), too few arguments ("query needs
  // more arguments") and every engine error (fuel exhaustion and cancellation included); with
  // ClientError::Peer when the protection state cannot be built. Cancelling the awaiting task
  // stops the engine at its next fuel charge.
  [[nodiscard]] ClientTask<QueryResult> query(ViewSelector view, core::EdnValue query,
                                              std::vector<core::EdnValue> args,
                                              std::optional<std::uint64_t> fuel) const override;

  // As query; `finish` takes the engine's outcome on the pool thread that ran it (the errors
  // above that come before the engine starts are returned).
  [[nodiscard]] ClientTask<std::optional<QueryResult>> query_finishing(
      ViewSelector view, core::EdnValue query, std::vector<core::EdnValue> args,
      std::optional<std::uint64_t> fuel, QueryFinish finish) const override;

  // Takes the query when the connection's protection state is built and the query parses and
  // binds; the run is query_finishing's.
  [[nodiscard]] bool start_query(ViewSelector view, core::EdnValue& query,
                                 std::vector<core::EdnValue>& args,
                                 std::optional<std::uint64_t> fuel,
                                 std::move_only_function<QueryFinish()>& make_finish,
                                 std::shared_ptr<std::atomic<bool>> cancel) const override;

  // Fails with resolve_entity's ClientError::Decode, ClientError::Peer (protection state) or
  // ClientError::Query (the engine; cancellation included). Cancelling the awaiting task stops
  // the pull at its next step.
  [[nodiscard]] ClientTask<core::EdnValue> pull(ViewSelector view, core::EdnValue pattern,
                                                core::EdnValue entity) const override;

  // Fails with ClientError::Decode ("at most three components", "unknown attribute {}", "bad
  // value {}", resolve_entity's texts) before the protection state is touched; then
  // ClientError::Peer (protection state) or ClientError::Query (a value its class refuses to
  // show, or one that cannot be presented; cancellation, as fuel exhaustion). No rows are
  // returned on failure. Cancelling the awaiting task stops the scan at its next entry.
  [[nodiscard]] ClientTask<std::vector<DatomRow>> datoms(ViewSelector view, core::IndexKind index,
                                                         std::vector<core::EdnValue> components,
                                                         std::uint64_t limit) const override;

  // The snapshot's basis and the viewed value's counts. Never fails.
  [[nodiscard]] ClientTask<DbStats> stats(ViewSelector view) const override;

  [[nodiscard]] const db::Db& snapshot() const noexcept { return *snapshot_; }
  [[nodiscard]] const peer::SharedRunningPeer& peer() const noexcept { return peer_; }

 private:
  // The snapshot under `view`, shared with the jobs that read it (which may outlive this).
  [[nodiscard]] std::shared_ptr<const db::Db> viewed(ViewSelector view) const;

  // Never null; shared with the jobs reading it under the current view.
  std::shared_ptr<const db::Db> snapshot_;
  std::string database_name_;
  peer::SharedRunningPeer peer_;
};

// A LocalDb over `snapshot` holding another reference to `peer`, named as the peer's configured
// database. Never fails. REQUIRES: `peer` is not null.
[[nodiscard]] std::shared_ptr<const DbBackend> new_local_db(db::Db snapshot,
                                                            peer::SharedRunningPeer peer);

// `db` restricted to `view`; the view's value word is passed on unchanged. Never fails.
[[nodiscard]] db::Db apply_view(const db::Db& db, ViewSelector view);

// The entity id an EDN designator names in `db`: a Long >= 0 (not checked against the
// database), a known ident keyword, a lookup ref [ident value] (the value coerced to the
// attribute's type when the ident is a schema attribute), or #eid over a Long >= 0. Fails with
// ClientError::Decode: "negative entity id", "unknown ident {}", "lookup ref requires [attr
// value]", "unknown lookup attribute", "bad lookup value", "lookup ref {} did not resolve",
// "#eid requires a long", "bad entity position {}".
[[nodiscard]] std::expected<std::uint64_t, ClientError> resolve_entity(
    const db::Db& db, const core::EdnValue& designator);

// The query input of one non-database argument: the value itself. Never fails.
[[nodiscard]] query::QueryInput arg_to_query_input(const core::EdnValue& arg);

}  // namespace tavoro::client
