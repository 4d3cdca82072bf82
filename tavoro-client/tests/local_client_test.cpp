/*
 * Runs the local client against a transactor that the fixture controls. The tests commit the
 * schema first and then start the fixture, so the peer begins at basis 1. They then hold back
 * reports, replace the tempids reply or queue failures before making the client call, since each
 * of these must be in place when the call arrives. Afterwards they read the requests the
 * transactor recorded, to learn what the client sent and how often.
 */
#include "tavoro/client/local_client.hpp"

#include <gtest/gtest.h>

#include "local_fixture.hpp"
#include "tavoro/client/local_db.hpp"
#include "tavoro/core/wire_codec.hpp"
#include "tavoro/runtime/task.hpp"

namespace tavoro::client {
namespace {

constexpr std::string_view kSchema =
    R"([{:db/ident :item/name :db/valueType :db.type/string :db/cardinality :db.cardinality/one}])";

// The unchecked cast holds only for targets made by a local client; a target with another backend
// would be undefined behaviour here.
std::uint64_t basis_of(const DbTarget& target) {
  return static_cast<const LocalDb&>(*target.backend).snapshot().basis_t;
}

// Each retry counts as a call, but the fixture's own commits do not.
std::size_t transact_calls(testing::LiveTransactor& transactor) {
  return transactor.server().transact_requests().size();
}

TEST(LocalClient, DbAnswersFromThePeerWithoutCallingTheTransactor) {
  LocalFixture fixture;
  fixture.transact(kSchema);
  fixture.start();
  auto target = run(fixture.client->db());
  ASSERT_TRUE(target.has_value());
  // The schema was the only transaction, so the basis is 1.
  EXPECT_EQ(basis_of(*target), 1u);
  EXPECT_EQ(fixture.client->database_name(), "test");
  EXPECT_EQ(target->backend->database_name(), "test");
  EXPECT_TRUE(fixture.transactor.server().sync_requests().empty());
}

constexpr std::string_view kPen = R"({:db/id "x" :item/name "pen"})";

// Waits for at least `count` calls rather than exactly that many, so an extra call cannot make the
// condition false again.
bool has_calls(testing::LiveTransactor& transactor, const char* method, std::size_t count) {
  return transactor.server().server().wait_for([&](const auto& calls) {
    return std::count_if(calls.begin(), calls.end(), [&](const auto& call) {
             return call.method == method;
           }) >= static_cast<std::ptrdiff_t>(count);
  });
}

// The report is held back while the call is answered, so a transact that did not wait for it
// could only see the basis before.
TEST(LocalClient, TransactAndSyncWaitUntilThePeerHasAppliedTheBasis) {
  LocalFixture fixture;
  fixture.transact(kSchema);
  fixture.start();
  fixture.transactor.hold_reports();
  // Started in the background, because waiting for it here would block: its report is held until
  // this thread releases it.
  auto pending = start(fixture.client->transact({edn(kPen)}));
  // The call is recorded before it is processed: wait until it has committed.
  while (fixture.transactor.basis() < 2)
    std::this_thread::yield();
  fixture.transact(R"([{:item/name "cup"}])");  // basis 3, also held
  auto synced = start(fixture.client->sync());
  // The sync call must reach the transactor before the reports are released. Otherwise the peer
  // could already be at basis 3, and sync would have nothing to wait for.
  ASSERT_TRUE(has_calls(fixture.transactor, testing::kSyncMethod, 1));
  fixture.transactor.release_reports();

  auto result = pending.get();
  ASSERT_TRUE(result.has_value()) << display_client_error(result.error());
  EXPECT_EQ(result->basis_before, 1u);
  EXPECT_EQ(result->basis_t, 2u);
  EXPECT_EQ(result->tempids.size(), 1u);
  // Not an exact match: once the reports are released, the peer may have applied the "cup"
  // transaction too before this target is made.
  EXPECT_GE(basis_of(result->db_after), 2u);
  auto sync = synced.get();
  ASSERT_TRUE(sync.has_value());
  EXPECT_EQ(basis_of(*sync), 3u);

  // At or past the transactor's basis, sync answers at once.
  auto again = run(fixture.client->sync());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(basis_of(*again), 3u);
  const auto requests = fixture.transactor.server().sync_requests();
  // The second sync also asked the transactor: the client has to learn the current basis even when
  // the peer already has it.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].SerializeAsString(), std::string("\x0a\x04test"));
  // With an empty protection map nothing built the protection state.
  EXPECT_FALSE(fixture.peer->shared()->protection_cell.get().has_value());
}

TEST(LocalClient, UndecodableTempidsReturnWithoutWaitingForTheReport) {
  LocalFixture fixture;
  fixture.transact(kSchema);
  fixture.start();
  fixture.transactor.hold_reports();  // never released: a wait would never end
  const std::pair<std::string, std::string> cases[] = {
      {"\xff\xff", ""},
      {std::string("\x01", 1), ""},
  };
  for (const auto& [bytes, unused] : cases) {
    fixture.transactor.reply_tempids(bytes);
    auto result = run(fixture.client->transact({edn(kPen)}));
    ASSERT_FALSE(result.has_value());
    // Bytes that do not decode come back as a peer error, while the vector below decodes well and
    // is refused for its shape.
    EXPECT_EQ(result.error().kind(), ClientError::Kind::Peer);
  }
  // A well-formed map that is not text to entity id.
  const auto not_map = core::encode_wire(edn("[1 2]"));
  fixture.transactor.reply_tempids(std::string(not_map.begin(), not_map.end()));
  auto result = run(fixture.client->transact({edn(kPen)}));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(display_client_error(result.error()), "tempids must be a map");
}

struct FailoverCase {
  grpc::StatusCode code;
  std::string message;
  bool retried;
};

TEST(LocalClient, TransactRetriesOnlyFailoverFailuresUntilTheWindowCloses) {
  // Neither the code nor the message decides alone: FAILED_PRECONDITION is retried for "node is
  // standby" but not for "not ready", and UNAVAILABLE for a failed connection but not for
  // "shutting down".
  const FailoverCase cases[] = {
      {grpc::StatusCode::FAILED_PRECONDITION, "node is standby", true},
      {grpc::StatusCode::UNAVAILABLE, "failed to connect to all addresses", true},
      {grpc::StatusCode::INVALID_ARGUMENT, "bad form", false},
      {grpc::StatusCode::FAILED_PRECONDITION, "not ready", false},
      {grpc::StatusCode::UNAVAILABLE, "shutting down", false},
      {grpc::StatusCode::UNKNOWN, "Service was not ready: x", false},
      {grpc::StatusCode::INTERNAL, "Missing response message.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // A new fixture for each case, so that the recorded requests and the queued failures of one
    // case do not reach the next.
    LocalFixture fixture;
    fixture.window = {0, 300'000'000};
    fixture.delay = {0, 50'000'000};
    fixture.transact(kSchema);
    fixture.start();
    // Far more failures than the window allows attempts: the last attempt still fails.
    fixture.transactor.fail_transacts(
        std::vector<grpc::Status>(1000, grpc::Status(c.code, c.message)));
    auto result = run(fixture.client->transact({edn(kPen)}));
    ASSERT_FALSE(result.has_value());
    // The server's status arrives wrapped in a peer error, not as the client's own status kind.
    const auto* status = std::get_if<peer::PeerError>(&result.error().payload);
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(display_client_peer_error(*status).find(c.message) != std::string::npos, true);
    const auto requests = fixture.transactor.server().transact_requests();
    if (!c.retried) {
      EXPECT_EQ(requests.size(), 1u);
      continue;
    }
    // 300 ms of 50 ms waits: about seven attempts (fewer on a slow machine), each with the same
    // bytes.
    EXPECT_GE(requests.size(), 2u);
    // Six waits fit into the window, which with the first attempt makes seven. The upper bound
    // leaves some room but still fails a client that retries without waiting.
    EXPECT_LE(requests.size(), 12u);
    const auto calls = fixture.transactor.server().server().calls();
    // The raw request bytes are compared, since parsed messages could look equal although their
    // encodings differ.
    std::vector<std::string> raw;
    for (const auto& call : calls)
      if (call.method == testing::kTransactMethod) raw.push_back(call.request);
    for (const auto& bytes : raw)
      EXPECT_EQ(bytes, raw.front());
    EXPECT_FALSE(requests.front().has_expected_basis_t());
    EXPECT_EQ(requests.front().format(), 3u);
  }
}

// After a failover failure or two, the transaction goes through.
TEST(LocalClient, TransactSucceedsAfterFailoverFailures) {
  LocalFixture fixture;
  // A delay of 1 ms keeps the two waits short; the window stays at the fixture's default.
  fixture.delay = {0, 1'000'000};
  fixture.transact(kSchema);
  fixture.start();
  // Each queued failure answers one call, so the third attempt is the first to be processed. The
  // failed ones commit nothing, which is why the basis below is 2 after three calls.
  fixture.transactor.fail_transacts(
      {grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "node was deposed"),
       grpc::Status(grpc::StatusCode::UNAVAILABLE, "failed to connect")});
  auto result = run(fixture.client->transact({edn(kPen)}));
  ASSERT_TRUE(result.has_value()) << display_client_error(result.error());
  EXPECT_EQ(result->basis_t, 2u);
  EXPECT_EQ(transact_calls(fixture.transactor), 3u);
}

}  // namespace
}  // namespace tavoro::client
