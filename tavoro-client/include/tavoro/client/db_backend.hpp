// DbBackend: reads against one database under a chosen view, whether the database lives in an
// embedded peer or behind a peer server. Backends are shared by std::shared_ptr between every
// DbTarget that names them and every operation in flight, and have no close: one goes away when
// its last holder lets go.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "tavoro/client/client_task.hpp"
#include "tavoro/client/view_selector.hpp"
#include "tavoro/core/edn.hpp"
#include "tavoro/core/index_key.hpp"
#include "tavoro/query/plan/query.hpp"

namespace tavoro::client {

// A query's result value together with the shape of its find specification: a relation is a
// Vector of row Vectors, a collection a Vector of values, a tuple one Vector, a scalar one value.
struct QueryResult {
  core::EdnValue value;
  query::QueryShape shape = query::QueryShape::Relation;
};

// The counts of a database value, in the order the boundary passes them on.
struct DbStats {
  std::uint64_t basis_t = 0;
  std::uint64_t datom_count = 0;
  std::uint64_t entity_count = 0;
  std::uint64_t attribute_count = 0;

  friend bool operator==(const DbStats&, const DbStats&) = default;
};

// Takes a query's outcome on the thread that made it (see DbBackend::query_finishing).
using QueryFinish = std::move_only_function<void(std::expected<QueryResult, ClientError>)>;

// One row of a datom scan, in the order the boundary passes the fields on. `v` is the value as
// the backend renders it for the reader (protected values as the reader may see them).
struct DatomRow {
  std::uint64_t e = 0;
  std::uint64_t a = 0;
  core::EdnValue v;
  std::uint64_t tx = 0;
  bool added = true;
};

// The operations keep this order; implementations guard whatever mutable state they hold, since
// one backend serves many operations at once from any worker thread.
class DbBackend {
 public:
  virtual ~DbBackend() = default;

  // The database name; valid while the backend lives. Never fails.
  [[nodiscard]] virtual std::string_view database_name() const noexcept = 0;

  // Runs `query` (in EDN form) over the database under `view` followed by `args` in order.
  // `fuel` absent: no fuel limit given.
  [[nodiscard]] virtual ClientTask<QueryResult> query(ViewSelector view, core::EdnValue query,
                                                      std::vector<core::EdnValue> args,
                                                      std::optional<std::uint64_t> fuel) const = 0;

  // As query, for a caller that turns the outcome into something else in any case: a backend that
  // makes the outcome on a blocking-pool thread may hand it to `finish` there, as soon as it is
  // made, and then complete with std::nullopt. The caller's own work then runs where the outcome
  // is, instead of after a hop back to an async worker. Otherwise the task completes with the
  // outcome and `finish` is dropped uncalled; this is what the default does. Errors found before
  // the engine starts are returned either way, never handed to `finish`.
  [[nodiscard]] virtual ClientTask<std::optional<QueryResult>> query_finishing(
      ViewSelector view, core::EdnValue query, std::vector<core::EdnValue> args,
      std::optional<std::uint64_t> fuel, QueryFinish finish) const;

  // As query_finishing, without a task, from any thread: when every step before the engine can be
  // taken at once and succeeds, submits the engine's run to the blocking pool, hands its outcome
  // to the QueryFinish that `make_finish` returns (called once, on this thread, and only then)
  // on the pool thread, and returns true; `query` and `args` have then been taken. Otherwise
  // returns false and changes nothing: query_finishing does the same steps and reports what
  // failed. Raising `cancel` stops the run as cancelling query_finishing's task does. The
  // default takes nothing.
  [[nodiscard]] virtual bool start_query(ViewSelector view, core::EdnValue& query,
                                         std::vector<core::EdnValue>& args,
                                         std::optional<std::uint64_t> fuel,
                                         std::move_only_function<QueryFinish()>& make_finish,
                                         std::shared_ptr<std::atomic<bool>> cancel) const;

  // Pulls `pattern` for `entity` (an entity id, ident, lookup ref or tagged id) under `view`.
  [[nodiscard]] virtual ClientTask<core::EdnValue> pull(ViewSelector view, core::EdnValue pattern,
                                                        core::EdnValue entity) const = 0;

  // The datoms of `index` under `view` that start with `components` (leading components in the
  // index's order, at most three), in index order; at most `limit` rows, 0 meaning no limit.
  [[nodiscard]] virtual ClientTask<std::vector<DatomRow>> datoms(
      ViewSelector view, core::IndexKind index, std::vector<core::EdnValue> components,
      std::uint64_t limit) const = 0;

  // The counts of the database under `view`.
  [[nodiscard]] virtual ClientTask<DbStats> stats(ViewSelector view) const = 0;

 protected:
  DbBackend() = default;
  DbBackend(const DbBackend&) = default;
  DbBackend& operator=(const DbBackend&) = default;
};

}  // namespace tavoro::client
