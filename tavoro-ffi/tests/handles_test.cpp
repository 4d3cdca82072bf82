/*
 * Tests the connection and database handles, and the operations that run through them, against
 * fakes held in memory. FakePeer hands out targets on one shared FakeDb, Connection wraps the peer
 * in a handle, and database handles are registered as children of that handle. Closing the
 * connection handle empties it and its live children, after which new operations fail with "peer
 * is closed". Operations are coroutines, driven to their result by block_on. In the test that
 * closes during a read, the gate and the entered promise must be set before the read starts.
 */
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tavoro/ffi/boundary_operations.hpp"
#include "tavoro/ffi/handles.hpp"
#include "tavoro/runtime/block_on.hpp"
#include "tavoro/runtime/blocking.hpp"

namespace tavoro::ffi {
namespace {

using client::ClientError;
using client::ClientTask;
using client::DbTarget;
using client::ViewSelector;
using core::EdnValue;

// Answers stats with the view it read through; its stats can be held at a gate so that a test
// can act while the operation is in flight.
class FakeDb final : public client::DbBackend {
 public:
  // Waited on only when `entered` is set, so a test that sets `entered` must set this too; waiting
  // on a shared_future without a state is undefined.
  std::shared_future<void> gate;
  // Null means stats answers at once. A promise can be fulfilled only once, so a second stats call
  // with the same promise would throw.
  std::shared_ptr<std::promise<void>> entered;

  std::string_view database_name() const noexcept override { return "fake"; }
  ClientTask<client::QueryResult> query(ViewSelector, EdnValue, std::vector<EdnValue>,
                                        std::optional<std::uint64_t>) const override {
    // Fails whatever the arguments, which gives the error conversion test a backend failure to
    // work on.
    co_return std::unexpected(ClientError::query(query::QueryEngineError::fuel_exhausted()));
  }
  ClientTask<EdnValue> pull(ViewSelector, EdnValue pattern, EdnValue) const override {
    co_return pattern;
  }
  ClientTask<std::vector<client::DatomRow>> datoms(ViewSelector, core::IndexKind,
                                                   std::vector<EdnValue>,
                                                   std::uint64_t) const override {
    co_return std::vector<client::DatomRow>{};
  }
  ClientTask<client::DbStats> stats(ViewSelector view) const override {
    if (entered) {
      // Signalled before the wait begins, so that a test woken by it knows the operation has
      // reached the backend and cannot finish until the gate opens.
      entered->set_value();
      // Captures its own copy of the shared future and waits through spawn_blocking, so the
      // blocking wait is not made in the coroutine itself.
      auto wait = [g = gate] { g.wait(); };
      (void)co_await runtime::spawn_blocking(std::move(wait));
    }
    // The view's number is reported as basis_t, so a view since 9 gives 9 and a test can tell
    // which view was read.
    co_return client::DbStats{view.value, 1, 2, static_cast<std::uint64_t>(view.kind)};
  }
};

class FakePeer final : public client::PeerBackend {
 public:
  std::shared_ptr<FakeDb> db_ = std::make_shared<FakeDb>();

  std::string_view database_name() const noexcept override { return "music"; }
  ClientTask<DbTarget> db() const override { co_return DbTarget{ViewSelector::current(), db_}; }
  ClientTask<client::TransactResult> transact(std::vector<EdnValue> forms) const override {
    client::TransactResult result;
    // The basis is the number of forms, so two forms yield a database after the transaction viewed
    // as of 2.
    result.basis_t = forms.size();
    // Inserted out of order on purpose: the outcome must list them by the text's bytes.
    result.tempids = {{"b", core::EntityId{2}}, {"B", core::EntityId{3}}, {"a", core::EntityId{1}}};
    result.db_after = DbTarget{ViewSelector::as_of(result.basis_t), db_};
    co_return result;
  }
  ClientTask<DbTarget> sync() const override { return db(); }
};

// The members initialise in declaration order, and the handle is built from the backend, so the
// backend must stay first.
struct Connection {
  std::shared_ptr<FakePeer> backend = std::make_shared<FakePeer>();
  std::shared_ptr<PeerHandle> handle = new_peer_handle(backend);

  // Registers a new child on each call, also when the handle is already closed; the tests for that
  // case rely on it.
  DbPair current() { return register_db_handle({ViewSelector::current(), backend->db_}, handle); }
};

// A failed ASSERT returns from this helper only; the calling test goes on.
void expect_closed(const std::expected<client::DbTarget, BoundaryError>& got) {
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), BoundaryError::make(BoundaryErrorKind::ClosedError, "peer is closed"));
}

TEST(Handles, ClosingEmptiesTheConnectionAndEveryLiveChildButKeepsTheName) {
  Connection c;
  const DbPair first = c.current();
  const DbPair past = *db_handle_as_of(first, 4);
  EXPECT_EQ(db_handle_target(past)->view, ViewSelector::as_of(4));
  // A view handle replaces the view of the handle it came from; the backend is shared.
  EXPECT_EQ(db_handle_target(*db_handle_history(past))->view, ViewSelector::history());
  EXPECT_EQ(db_handle_target(past)->backend, c.backend->db_);

  close_peer_handle(*c.handle);
  close_peer_handle(*c.handle);  // harmless the second time
  EXPECT_EQ(c.handle->database_name, "music");
  EXPECT_FALSE(peer_handle_connection(*c.handle));
  expect_closed(db_handle_target(first));
  expect_closed(db_handle_target(past));
  // Deriving a view from a closed handle fails outright and gives no new handle.
  EXPECT_FALSE(db_handle_since(first, 1));
  // The entries are gone although `first` and `past` are still held here, so closing clears the
  // list without waiting for its children to be released.
  EXPECT_EQ(peer_handle_child_entries(*c.handle), 0u);
  // The handle held the last reference to the backend apart from the test's own.
  EXPECT_EQ(c.backend.use_count(), 1);
}

// Registration still returns a pair here; the error appears only when its target is asked for.
TEST(Handles, RegistrationUnderAClosedConnectionIsClosedAtBirth) {
  Connection c;
  close_peer_handle(*c.handle);
  expect_closed(db_handle_target(c.current()));
}

TEST(Handles, DeadChildrenArePrunedAtEachRegistration) {
  Connection c;
  const DbPair kept = c.current();
  for (int i = 0; i < 1000; ++i)
    (void)*db_handle_as_of(kept, static_cast<std::uint64_t>(i));
  // Each derived handle dies at the end of its statement. What may remain is `kept` and the last
  // derived handle, whose dead entry no later registration has pruned, hence 2 and not 1.
  EXPECT_LE(peer_handle_child_entries(*c.handle), 2u);
}

TEST(Handles, NoHandleRegisteredConcurrentlyWithACloseEscapesIt) {
  // The close may land before, among or after the 50 registrations, so the race is repeated to
  // meet different interleavings. A handle registered before the close must be emptied by it, and
  // one registered after must be born closed.
  for (int round = 0; round < 200; ++round) {
    Connection c;
    // Sized before the thread starts, so the registrar only assigns to existing slots. The main
    // thread reads them after the join, which keeps the vector itself free of a data race.
    std::vector<DbPair> made(50);
    std::thread registrar([&] {
      for (auto& pair : made)
        pair = c.current();
    });
    close_peer_handle(*c.handle);
    registrar.join();
    for (const auto& pair : made)
      expect_closed(db_handle_target(pair));
  }
}

TEST(BoundaryOperations, ClosedHandlesFailAndTransactChecksTheVectorFirst) {
  Connection c;
  const DbPair pair = c.current();
  close_peer_handle(*c.handle);
  const auto closed = BoundaryError::make(BoundaryErrorKind::ClosedError, "peer is closed");
  EXPECT_EQ(runtime::block_on(boundary_db(c.handle)).error(), closed);
  EXPECT_EQ(runtime::block_on(boundary_sync(c.handle)).error(), closed);
  EXPECT_EQ(runtime::block_on(boundary_stats(pair)).error(), closed);
  EXPECT_EQ(runtime::block_on(boundary_transact(c.handle, EdnValue::vector({}))).error(), closed);
  // The connection is closed here too, yet the map is reported as a decode error: the shape of the
  // data is checked before the handle.
  EXPECT_EQ(runtime::block_on(boundary_transact(c.handle, EdnValue::map({}))).error(),
            BoundaryError::make(BoundaryErrorKind::DecodeError,
                                "transaction data must be a vector of forms"));
}

TEST(BoundaryOperations, TransactListsTempidsByBytesAndRegistersTheDatabaseAfter) {
  Connection c;
  auto out = runtime::block_on(
      boundary_transact(c.handle, EdnValue::vector({EdnValue::nil(), EdnValue::nil()})));
  ASSERT_TRUE(out);
  // Byte order puts upper case first: "B" is 66, "a" 97 and "b" 98. An order that ignores case
  // would give a, b, B or a, B, b.
  const std::vector<std::pair<std::string, std::uint64_t>> want = {{"B", 3}, {"a", 1}, {"b", 2}};
  EXPECT_EQ(out->tempids, want);
  EXPECT_EQ(db_handle_target(out->db_after)->view, ViewSelector::as_of(2));
  // The database after the transaction is a child of the same connection, so this close must reach
  // it as well.
  close_peer_handle(*c.handle);
  expect_closed(db_handle_target(out->db_after));
}

TEST(BoundaryOperations, FailuresOfTheBackendBecomeTheirBoundaryKind) {
  Connection c;
  const auto got = runtime::block_on(boundary_query(c.current(), EdnValue::nil(), {}, 0));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, BoundaryErrorKind::FuelExhaustedError);
}

TEST(BoundaryOperations, AReadRunningWhenTheConnectionClosesCompletes) {
  Connection c;
  std::promise<void> open_gate;
  c.backend->db_->gate = open_gate.get_future().share();
  c.backend->db_->entered = std::make_shared<std::promise<void>>();
  // Taken before the read starts, since get_future on the promise may not run at the same time as
  // its set_value without care, and the wait below needs it.
  auto entered = c.backend->db_->entered->get_future();
  const DbPair past = *db_handle_since(c.current(), 9);
  // The async policy matters: a deferred task would not start until get(), and the wait for
  // `entered` would never return.
  auto running =
      std::async(std::launch::async, [past] { return runtime::block_on(boundary_stats(past)); });
  entered.wait();
  // Falls between the backend being entered and the gate being opened, so the close certainly
  // happens while the read is running.
  close_peer_handle(*c.handle);
  open_gate.set_value();
  const auto stats = running.get();
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->basis_t, 9u);
}

}  // namespace
}  // namespace tavoro::ffi
