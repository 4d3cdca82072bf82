// A connection backend for the module's tests: answers from memory, and can hold its stats at a
// gate so that a test acts while an operation is in flight.
#pragma once

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "tavoro/client/peer_backend.hpp"
#include "tavoro/ffi/handles.hpp"
#include "tavoro/runtime/blocking.hpp"

namespace tavoro::python::testing {

using client::ClientError;
using client::ClientTask;
using client::DbTarget;
using client::ViewSelector;
using core::EdnValue;

// Answers backend calls from constants and the call's own arguments, so a result shows which view,
// index or forms arrived. The peer hands out targets that share one database object, whose stats
// can be held: a test stores a gate before the call, waits for entered, acts while the read is in
// flight, then fulfils open. A gate serves one call, since a promise can be fulfilled only once.
// The mutex and the atomic counter let test and runtime threads share this state.
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  std::promise<void> entered;
};

class FakeDb final : public client::DbBackend {
 public:
  // Holds the next stats call until the gate opens; taken by that call.
  void hold_next_stats(std::shared_ptr<Gate> g) const {
    const std::lock_guard lock(mutex_);
    gate_ = std::move(g);
  }

  std::string_view database_name() const noexcept override { return "music"; }
  ClientTask<client::QueryResult> query(ViewSelector view, EdnValue query, std::vector<EdnValue>,
                                        std::optional<std::uint64_t> fuel) const override {
    // An absent fuel does not equal 0, so only an explicit zero takes the failure path.
    if (fuel == 0)
      co_return std::unexpected(ClientError::query(query::QueryEngineError::fuel_exhausted()));
    co_return client::QueryResult{
        EdnValue::vector(
            {std::move(query), EdnValue::long_value(static_cast<std::int64_t>(view.kind))}),
        query::QueryShape::Tuple};
  }
  ClientTask<EdnValue> pull(ViewSelector, EdnValue pattern, EdnValue) const override {
    co_return pattern;
  }
  ClientTask<std::vector<client::DatomRow>> datoms(ViewSelector, core::IndexKind index,
                                                   std::vector<EdnValue> components,
                                                   std::uint64_t) const override {
    std::vector<client::DatomRow> rows;
    // One row per component, with the index number second: avet with 7 gives (1, 2, 7, 3, false).
    // No components give no rows, and the limit plays no part.
    for (auto& c : components)
      rows.push_back({1, static_cast<std::uint64_t>(index), std::move(c), 3, false});
    co_return rows;
  }
  ClientTask<client::DbStats> stats(ViewSelector view) const override {
    if (auto g = take_gate()) {
      // Signals before waiting, so that a test knows the read has begun. The lambda's copy of g
      // keeps the gate alive during the blocking wait.
      g->entered.set_value();
      auto wait = [g] { g->opened.wait(); };
      (void)co_await runtime::spawn_blocking(std::move(wait));
    }
    co_return client::DbStats{view.value, 10, 2, static_cast<std::uint64_t>(view.kind)};
  }

 private:
  std::shared_ptr<Gate> take_gate() const {
    const std::lock_guard lock(mutex_);
    // Swapping in null under the lock gives the gate to one call; later stats calls find none and
    // answer at once.
    return std::exchange(gate_, nullptr);
  }
  mutable std::mutex mutex_;
  mutable std::shared_ptr<Gate> gate_;  // guarded by mutex_
};

class FakePeer final : public client::PeerBackend {
 public:
  std::shared_ptr<FakeDb> db_ = std::make_shared<FakeDb>();
  mutable std::atomic<int> transactions{0};

  std::string_view database_name() const noexcept override { return "music"; }
  ClientTask<DbTarget> db() const override { co_return DbTarget{ViewSelector::current(), db_}; }
  ClientTask<client::TransactResult> transact(std::vector<EdnValue> forms) const override {
    ++transactions;
    client::TransactResult result;
    result.basis_before = 7;
    // Two forms give basis 9, and db_after is then viewed as of that same 9.
    result.basis_t = 7 + forms.size();
    result.tx_instant = 1'700'000'000'123;
    result.tempids = {{"b", core::EntityId{2}}, {"a", core::EntityId{1}}};
    result.db_after = DbTarget{ViewSelector::as_of(result.basis_t), db_};
    co_return result;
  }
  ClientTask<DbTarget> sync() const override { return db(); }
};

}  // namespace tavoro::python::testing
