/*
 * Checks the backend interfaces without a database, using small backends whose replies are built
 * from the arguments they get. EchoDb puts its arguments into each reply, and EchoPeer hands out
 * targets that pair a view with the one EchoDb it owns. The tests drive the returned tasks with
 * block_on and compare the replies, so a lost, reordered or dangling argument shows as a wrong
 * value. The last test calls query_finishing and start_query, which EchoDb does not override, so
 * it checks the defaults of the base class.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tavoro/client/db_target.hpp"
#include "tavoro/client/peer_backend.hpp"
#include "tavoro/runtime/block_on.hpp"

namespace tavoro::client {
namespace {

// Answers every read with what it was asked, so a test sees which view and arguments arrived.
class EchoDb final : public DbBackend {
 public:
  std::string_view database_name() const noexcept override { return "echo"; }

  ClientTask<QueryResult> query(ViewSelector view, core::EdnValue query,
                                std::vector<core::EdnValue> args,
                                std::optional<std::uint64_t> fuel) const override {
    // An absent limit does not compare equal to 0, so nullopt passes and only an explicit 0 counts
    // as exhausted.
    if (fuel == 0)
      co_return std::unexpected(ClientError::query(query::QueryEngineError::fuel_exhausted()));
    // The query goes in front and the view's kind at the back: "q" with {"arg"} under the history
    // view gives ["q" "arg" 3].
    args.insert(args.begin(), std::move(query));
    args.push_back(core::EdnValue::long_value(static_cast<std::int64_t>(view.kind)));
    co_return QueryResult{core::EdnValue::vector(std::move(args)), query::QueryShape::Collection};
  }

  ClientTask<core::EdnValue> pull(ViewSelector, core::EdnValue pattern,
                                  core::EdnValue entity) const override {
    co_return core::EdnValue::vector({std::move(pattern), std::move(entity)});
  }

  ClientTask<std::vector<DatomRow>> datoms(ViewSelector, core::IndexKind index,
                                           std::vector<core::EdnValue> components,
                                           std::uint64_t limit) const override {
    std::vector<DatomRow> rows;
    // One row per component, so no components give no rows. The limit is echoed in each row, not
    // applied to their number.
    for (auto& component : components)
      rows.push_back(
          DatomRow{static_cast<std::uint64_t>(index), limit, std::move(component), 0, true});
    co_return rows;
  }

  ClientTask<DbStats> stats(ViewSelector view) const override {
    // The view's value comes first and its kind last, so as_of(7) gives {7, 0, 0, 1}.
    co_return DbStats{view.value, 0, 0, static_cast<std::uint64_t>(view.kind)};
  }
};

class EchoPeer final : public PeerBackend {
 public:
  std::string_view database_name() const noexcept override { return db_->database_name(); }
  ClientTask<DbTarget> db() const override { co_return DbTarget{ViewSelector::current(), db_}; }
  ClientTask<TransactResult> transact(std::vector<core::EdnValue> tx_data) const override {
    TransactResult result;
    // The basis is the number of forms: two nils give basis 2 and a target as of 2.
    result.basis_t = tx_data.size();
    result.db_after = DbTarget{ViewSelector::as_of(result.basis_t), db_};
    co_return result;
  }
  ClientTask<DbTarget> sync() const override { return db(); }

 private:
  // Each target copies this pointer, so it keeps the backend alive by itself, and the tests can
  // compare addresses to prove that it is shared.
  std::shared_ptr<const DbBackend> db_ = std::make_shared<EchoDb>();
};

TEST(BackendInterfaces, TargetsShareOneBackendUnderTheirOwnViews) {
  const auto peer = std::make_shared<const EchoPeer>();
  const auto target = runtime::block_on(peer->db());
  ASSERT_TRUE(target);
  EXPECT_EQ(target->view, ViewSelector::current());
  // A past view needs no call on the peer: the backend holds no view and is given one with each
  // read.
  const DbTarget past{ViewSelector::as_of(7), target->backend};
  EXPECT_EQ(past.backend.get(), target->backend.get());
  EXPECT_EQ(runtime::block_on(past.backend->stats(past.view)), (DbStats{7, 0, 0, 1}));

  const auto after =
      runtime::block_on(peer->transact({core::EdnValue::nil(), core::EdnValue::nil()}));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->db_after.view, ViewSelector::as_of(2));
  EXPECT_EQ(after->db_after.backend.get(), target->backend.get());
}

TEST(BackendInterfaces, FuturesOwnTheirArguments) {
  const auto db = std::make_shared<const EchoDb>();
  // The arguments are gone before the future first runs.
  auto pending = [&] {
    // `args` is a local passed as an lvalue, so the by-value parameter copies it and the coroutine
    // keeps that copy. With a reference parameter the query would read a destroyed vector when
    // block_on first resumes it.
    std::vector<core::EdnValue> args{core::EdnValue::str("arg")};
    return db->query(ViewSelector::history(), core::EdnValue::str("q"), args, std::nullopt);
  }();
  const auto result = runtime::block_on(std::move(pending));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->value,
            core::EdnValue::vector({core::EdnValue::str("q"), core::EdnValue::str("arg"),
                                    core::EdnValue::long_value(3)}));
  const auto exhausted =
      runtime::block_on(db->query(ViewSelector::current(), core::EdnValue::nil(), {}, 0));
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(display_client_error(exhausted.error()), "query fuel exhausted");
}

// A backend that does not override query_finishing returns every outcome and never calls the
// finish it was given.
TEST(BackendInterfaces, QueryFinishingReturnsTheOutcomeByDefault) {
  const auto db = std::make_shared<const EchoDb>();
  int finished = 0;
  auto count = [&finished](std::expected<QueryResult, ClientError>) { ++finished; };
  const auto result = runtime::block_on(
      db->query_finishing(ViewSelector::current(), core::EdnValue::str("q"), {}, 5, count));
  // There are two layers: the outer one tells whether the call failed, the inner one is empty when
  // the outcome went to the finish instead of the caller.
  ASSERT_TRUE(result);
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ((*result)->shape, query::QueryShape::Collection);
  EXPECT_EQ((*result)->value,
            core::EdnValue::vector({core::EdnValue::str("q"), core::EdnValue::long_value(0)}));
  const auto exhausted = runtime::block_on(
      db->query_finishing(ViewSelector::current(), core::EdnValue::nil(), {}, 0, count));
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(display_client_error(exhausted.error()), "query fuel exhausted");
  EXPECT_EQ(finished, 0);

  // Nor does it start a query without its task: nothing is taken, no finish made.
  auto query = core::EdnValue::str("q");
  std::vector<core::EdnValue> args{core::EdnValue::long_value(1)};
  int made = 0;
  std::move_only_function<QueryFinish()> make = [&]() -> QueryFinish {
    ++made;
    return count;
  };
  // The flag is false, so the refusal cannot come from a cancelled query. Query and arguments go
  // in by reference, and the caller still needs them whole to run the query as a task.
  EXPECT_FALSE(db->start_query(ViewSelector::current(), query, args, std::nullopt, make,
                               std::make_shared<std::atomic<bool>>(false)));
  EXPECT_EQ(query, core::EdnValue::str("q"));
  EXPECT_EQ(args.size(), 1u);
  EXPECT_EQ(made, 0);
}

}  // namespace
}  // namespace tavoro::client
