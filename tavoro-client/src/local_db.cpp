#include "tavoro/client/local_db.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "local_reads.hpp"
#include "tavoro/client/local_protection.hpp"
#include "tavoro/db/db_indexes.hpp"
#include "tavoro/db/protect/protected_read.hpp"
#include "tavoro/peer/peer_shared.hpp"
#include "tavoro/query/plan/query_parser.hpp"
#include "tavoro/query/pull/pull.hpp"
#include "tavoro/query/run_query.hpp"
#include "tavoro/runtime/blocking.hpp"
#include "tavoro/runtime/executor.hpp"

namespace tavoro::client {
namespace {

using Failure = std::unexpected<ClientError>;

ClientError query_failure(query::QueryEngineError error) {
  return ClientError::query(std::move(error));
}

// What a query runs on: the viewed value, the parsed query and, per :in binding, its argument
// (none for the database). Owned by the blocking job alone, so that it is freed on the pool
// thread once the result has been handed back, not by the awaiting task on its way out.
struct QueryJob {
  std::shared_ptr<const db::Db> viewed;
  query::ParsedQuery parsed;
  std::vector<std::optional<core::EdnValue>> bound;
  query::QueryOptions options;

  std::expected<QueryResult, ClientError> run() {
    std::vector<query::QueryInput> inputs;
    inputs.reserve(bound.size());
    for (const auto& arg : bound)
      inputs.push_back(arg ? arg_to_query_input(*arg) : query::QueryInput::database(*viewed));
    auto output = query::run_query(parsed, inputs, options);
    output =
        db::protect::release_protection_view(std::move(options.protection_view), std::move(output));
    if (!output) return Failure(query_failure(std::move(output.error())));
    return QueryResult{std::move(output->value), parsed.find_spec.shape};
  }
};

// Where each :in binding's input comes from: the viewed value (nullopt) for every database source
// (a second one is refused), else the index of the next argument. No :in at all binds the
// database alone. Takes nothing from `args`, so a refusal leaves them as they were.
std::expected<std::vector<std::optional<std::size_t>>, ClientError> binding_slots(
    const query::ParsedQuery& parsed, std::size_t arg_count) {
  std::vector<std::optional<std::size_t>> slots;
  if (parsed.in_bindings.empty()) {
    slots.emplace_back();
    return slots;
  }
  slots.reserve(parsed.in_bindings.size());
  bool have_database = false;
  std::size_t next = 0;
  for (const auto& binding : parsed.in_bindings) {
    if (std::holds_alternative<query::InBinding::Db>(binding.node)) {
      if (have_database)
        return Failure(query_failure(
            query::QueryEngineError::arity("the local fluent API binds a single database source")));
      have_database = true;
      slots.emplace_back();
      continue;
    }
    if (next == arg_count)
      return Failure(query_failure(query::QueryEngineError::arity("query needs more arguments")));
    slots.emplace_back(next++);
  }
  return slots;
}

// The inputs of `slots`, the arguments taken from `args`.
std::vector<std::optional<core::EdnValue>> take_bound(
    const std::vector<std::optional<std::size_t>>& slots, std::vector<core::EdnValue>& args) {
  std::vector<std::optional<core::EdnValue>> bound;
  bound.reserve(slots.size());
  for (const auto& slot : slots) {
    if (slot) {
      bound.emplace_back(std::move(args[*slot]));
    } else {
      bound.emplace_back();
    }
  }
  return bound;
}

// The job of a query that parsed and bound, over `viewed`.
std::unique_ptr<QueryJob> make_query_job(std::shared_ptr<const db::Db> viewed,
                                         query::ParsedQuery parsed,
                                         std::vector<std::optional<core::EdnValue>> bound,
                                         std::optional<std::uint64_t> fuel,
                                         peer::ProtectionState state,
                                         std::shared_ptr<std::atomic<bool>> cancel) {
  auto job = std::make_unique<QueryJob>();
  job->viewed = std::move(viewed);
  job->parsed = std::move(parsed);
  job->bound = std::move(bound);
  job->options.fuel = fuel;
  // Values that no reader changes leave the engine on its paths for values as stored.
  if (protects_any_attribute(job->viewed->schema))
    job->options.protection_view.reader = std::move(state);
  job->options.cancel = std::move(cancel);
  return job;
}

// Raised when the task awaiting an engine job is cancelled; the job's loops read it and stop, so
// that an abandoned read gives its pool thread back instead of running to its end unseen.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// `work` on the blocking pool, `cancel` raised when the awaiting task is cancelled.
template <class F>
auto spawn_cancellable(F work, CancelFlag cancel) {
  auto raise = [cancel = std::move(cancel)] { cancel->store(true); };
  return runtime::spawn_blocking_cancellable(std::move(work), std::move(raise));
}

// The result of a blocking job, whose closure throwing is a broken invariant of the engine.
template <class T>
std::expected<T, ClientError> from_job(
    runtime::BlockingResult<std::expected<T, ClientError>> result) {
  if (!result)
    return Failure(query_failure(
        query::QueryEngineError::type("blocking task failed: " + result.error().message)));
  return *std::move(result);
}

}  // namespace

LocalDb::LocalDb(db::Db snapshot, peer::SharedRunningPeer peer)
    : snapshot_(std::make_shared<const db::Db>(std::move(snapshot))),
      database_name_(peer->shared()->config.database),
      peer_(std::move(peer)) {}

std::string_view LocalDb::database_name() const noexcept {
  return database_name_;
}

std::shared_ptr<const db::Db> LocalDb::viewed(ViewSelector view) const {
  // The current view is the snapshot itself: shared, not copied, since a copy of a value copies
  // its schema's maps.
  if (view.kind == ViewSelector::Kind::Current) return snapshot_;
  return std::make_shared<const db::Db>(apply_view(*snapshot_, view));
}

ClientTask<QueryResult> LocalDb::query(ViewSelector view, core::EdnValue query,
                                       std::vector<core::EdnValue> args,
                                       std::optional<std::uint64_t> fuel) const {
  auto result = co_await query_finishing(view, std::move(query), std::move(args), fuel, nullptr);
  if (!result) co_return Failure(std::move(result.error()));
  co_return **std::move(result);  // never handed on: there was no `finish`
}

ClientTask<std::optional<QueryResult>> LocalDb::query_finishing(ViewSelector view,
                                                                core::EdnValue query,
                                                                std::vector<core::EdnValue> args,
                                                                std::optional<std::uint64_t> fuel,
                                                                QueryFinish finish) const {
  auto parsed = query::parse_query(query);
  if (!parsed) co_return Failure(query_failure(std::move(parsed.error())));
  auto slots = binding_slots(*parsed, args.size());
  if (!slots) co_return Failure(std::move(slots.error()));
  auto bound = take_bound(*slots, args);
  auto state = co_await local_protection_state(peer_->shared());
  if (!state) co_return Failure(std::move(state.error()));
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto job = make_query_job(viewed(view), *std::move(parsed), std::move(bound), fuel,
                            *std::move(state), cancel);
  auto work = [job = std::move(job), finish = std::move(finish)]() mutable
      -> std::expected<std::optional<QueryResult>, ClientError> {
    auto outcome = job->run();
    if (!finish) {
      if (!outcome) return Failure(std::move(outcome.error()));
      return std::optional<QueryResult>(*std::move(outcome));
    }
    // The engine's memory is given back before the outcome goes on, on the thread that took it.
    job.reset();
    finish(std::move(outcome));
    return std::nullopt;
  };
  auto running = spawn_cancellable(std::move(work), std::move(cancel));
  auto result = co_await std::move(running);
  co_return from_job(std::move(result));
}

bool LocalDb::start_query(ViewSelector view, core::EdnValue& query,
                          std::vector<core::EdnValue>& args, std::optional<std::uint64_t> fuel,
                          std::move_only_function<QueryFinish()>& make_finish,
                          std::shared_ptr<std::atomic<bool>> cancel) const {
  // Not built yet: building it waits, which only the task can do.
  auto state = peer_->shared()->protection_cell.get();
  if (!state) return false;
  auto parsed = query::parse_query(query);
  if (!parsed) return false;
  auto slots = binding_slots(*parsed, args.size());
  if (!slots) return false;
  auto job = make_query_job(viewed(view), *std::move(parsed), take_bound(*slots, args), fuel,
                            *std::move(state), std::move(cancel));
  query = core::EdnValue();
  args.clear();
  runtime::submit_blocking([job = std::move(job), finish = make_finish()]() mutable {
    // A closure that throws is reported as query_finishing's task reports it.
    auto run = [&job] { return job->run(); };
    auto outcome = from_job(runtime::detail::invoke_catching(run));
    job.reset();
    finish(std::move(outcome));
  });
  return true;
}

ClientTask<core::EdnValue> LocalDb::pull(ViewSelector view, core::EdnValue pattern,
                                         core::EdnValue entity) const {
  db::Db viewed = apply_view(*snapshot_, view);
  auto id = resolve_entity(viewed, entity);
  if (!id) co_return Failure(std::move(id.error()));
  auto state = co_await local_protection_state(peer_->shared());
  if (!state) co_return Failure(std::move(state.error()));
  peer::ProtectionState reader;
  if (protects_any_attribute(viewed.schema)) reader = *std::move(state);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto work = [viewed = std::move(viewed), pattern = std::move(pattern), id = *id,
               reader = std::move(reader),
               cancel]() mutable -> std::expected<core::EdnValue, ClientError> {
    db::protect::ProtectionView protection{.reader = std::move(reader), .hidden = nullptr};
    auto pulled = query::pull(viewed, pattern, id, protection, cancel.get());
    pulled = db::protect::release_protection_view(std::move(protection), std::move(pulled));
    if (!pulled) return Failure(query_failure(std::move(pulled.error())));
    return *std::move(pulled);
  };
  auto running = spawn_cancellable(std::move(work), std::move(cancel));
  auto result = co_await std::move(running);
  co_return from_job(std::move(result));
}

ClientTask<std::vector<DatomRow>> LocalDb::datoms(ViewSelector view, core::IndexKind index,
                                                  std::vector<core::EdnValue> components,
                                                  std::uint64_t limit) const {
  db::Db viewed = apply_view(*snapshot_, view);
  auto range = datoms_range(viewed, index, components);
  if (!range) co_return Failure(std::move(range.error()));
  auto state = co_await local_protection_state(peer_->shared());
  if (!state) co_return Failure(std::move(state.error()));
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto work = [viewed = std::move(viewed), range = *std::move(range),
               limit = limit == 0 ? UINT64_MAX : limit, reader = *std::move(state),
               cancel] { return scan_datom_rows(viewed, range, limit, reader, cancel.get()); };
  auto running = spawn_cancellable(std::move(work), std::move(cancel));
  auto result = co_await std::move(running);
  co_return from_job(std::move(result));
}

ClientTask<DbStats> LocalDb::stats(ViewSelector view) const {
  // The counts may build the viewed value's indexes first: work for the blocking pool.
  auto work = [viewed = apply_view(*snapshot_, view), basis = snapshot_->basis_t] {
    const auto counts = db::db_stats(viewed);
    return std::expected<DbStats, ClientError>(
        DbStats{basis, counts.datoms, counts.entities, counts.attributes});
  };
  co_return from_job(co_await runtime::spawn_blocking(std::move(work)));
}

std::shared_ptr<const DbBackend> new_local_db(db::Db snapshot, peer::SharedRunningPeer peer) {
  return std::make_shared<const LocalDb>(std::move(snapshot), std::move(peer));
}

db::Db apply_view(const db::Db& db, ViewSelector view) {
  switch (view.kind) {
    case ViewSelector::Kind::Current:
      return db;
    case ViewSelector::Kind::AsOf:
      return db::as_of(db, view.value);
    case ViewSelector::Kind::Since:
      return db::since(db, view.value);
    case ViewSelector::Kind::History:
      return db::history(db);
    case ViewSelector::Kind::AsOfInstant:
      return db::as_of_instant(db, view.instant_millis());
    case ViewSelector::Kind::SinceInstant:
      return db::since_instant(db, view.instant_millis());
  }
  return db;
}

}  // namespace tavoro::client
