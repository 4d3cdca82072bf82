/*
 * Serves a connection through a running peer in the same process: reads use the peer's snapshots,
 * writes go to the transactor. db() takes the current snapshot without a call, while sync() and
 * transact() first get a basis from the transactor and then wait until the peer has applied it.
 * transact() seals the forms, encodes them once, sends them with retries over a failover, decodes
 * the tempids and only then waits for its snapshot.
 */
#include "tavoro/client/local_client.hpp"

#include <chrono>
#include <utility>

#include "tavoro/client/local_db.hpp"
#include "tavoro/core/wire_codec.hpp"
#include "tavoro/peer/connection_protection.hpp"
#include "tavoro/peer/failover.hpp"
#include "tavoro/peer/seal_tx.hpp"
#include "tavoro/peer/tempids.hpp"
#include "tavoro/runtime/timer.hpp"

namespace tavoro::client {
namespace {

using Failure = std::unexpected<ClientError>;
using Clock = std::chrono::steady_clock;

ClientError peer_failure(peer::PeerError error) {
  return ClientError::peer(std::move(error));
}

// The forms sealed for the connection's protection state, when the schema protects anything;
// otherwise as they are, without touching the state.
asio::awaitable<std::expected<std::vector<core::EdnValue>, ClientError>> sealed_forms(
    std::shared_ptr<peer::PeerShared> shared, std::vector<core::EdnValue> forms) {
  // One snapshot serves both the check and the sealing, so the two see the same schema even if the
  // peer moves on during the await below.
  db::Db snapshot = peer::current_db(*shared);
  if (snapshot.schema.protection.by_attribute.empty()) co_return forms;
  auto state = co_await peer::connection_protection_state(shared);
  if (!state) co_return Failure(peer_failure(std::move(state.error())));
  auto sealed = peer::seal_tx_data(snapshot, **state, std::move(forms));
  if (!sealed) co_return Failure(peer_failure(std::move(sealed.error())));
  co_return *std::move(sealed);
}

// One Transact attempt on the client the peer currently follows; every attempt sends the same
// bytes.
asio::awaitable<std::expected<v1::TransactResponse, peer::PeerError>> attempt_transact(
    const peer::PeerShared& shared, const std::string& tx_data) {
  v1::TransactRequest request;
  request.set_database(shared.config.database);
  request.set_format(3);
  request.set_tx_data(tx_data);
  // Fetched again for each attempt, so that a retry uses the client the peer follows by then
  // rather than the one that just failed.
  const peer::TransactorClient client = shared.client();
  auto reply = co_await client.transact(request);
  if (!reply) co_return std::unexpected(peer::PeerError{std::move(reply.error())});
  co_return *std::move(reply);
}

// Attempts until one succeeds, the failure is not a failover failure, or a failure arrives at or
// after the deadline; the deadline is not looked at again after a wait, so the last attempt may
// start up to one delay past it.
asio::awaitable<std::expected<v1::TransactResponse, peer::PeerError>> transact_with_failover(
    const peer::PeerShared& shared, const std::string& tx_data) {
  // The window is measured from before the first attempt, so time spent inside calls counts too.
  // With a window of 0 the first failure is already at the deadline and is returned without a
  // retry.
  const auto deadline = Clock::now() + shared.config.failover_window.to_chrono();
  for (;;) {
    auto reply = co_await attempt_transact(shared, tx_data);
    // With a 10 s window and a 1 s delay, a failover failure at 9.5 s still sleeps and tries again
    // at 10.5 s; a failure of that attempt is returned.
    if (reply || !peer::is_failover_error(reply.error()) || Clock::now() >= deadline)
      co_return reply;
    co_await runtime::sleep_for(shared.config.reconnect_delay.to_chrono());
  }
}

std::map<std::string, core::EntityId> entity_ids(const peer::TempidMap& tempids) {
  std::map<std::string, core::EntityId> out;
  for (const auto& [text, id] : tempids)
    out.emplace(text, core::EntityId{id});
  return out;
}

}  // namespace

LocalClient::LocalClient(peer::SharedRunningPeer peer) : peer_(std::move(peer)) {}

std::string_view LocalClient::database_name() const noexcept {
  return peer_->shared()->config.database;
}

ClientTask<DbTarget> LocalClient::db() const {
  // The backend gets the peer along with the snapshot because its later reads ask the peer for the
  // protection state.
  co_return DbTarget{ViewSelector::current(),
                     new_local_db(peer::current_db(*peer_->shared()), peer_)};
}

ClientTask<DbTarget> LocalClient::sync() const {
  const auto& shared = peer_->shared();
  v1::SyncRequest request;
  request.set_database(shared->config.database);
  const peer::TransactorClient client = shared->client();
  auto reply = co_await client.sync(request);
  if (!reply) co_return Failure(peer_failure(peer::PeerError{std::move(reply.error())}));
  // The peer may lag behind the transactor: if the reply says 42 and the peer has applied 40, this
  // waits until 42 or more is applied.
  auto snapshot = co_await await_snapshot_basis(shared, reply->basis_t());
  if (!snapshot) co_return Failure(peer_failure(std::move(snapshot.error())));
  co_return DbTarget{ViewSelector::current(), new_local_db(*std::move(snapshot), peer_)};
}

ClientTask<TransactResult> LocalClient::transact(std::vector<core::EdnValue> tx_data) const {
  const auto& shared = peer_->shared();
  // Sealing comes before encoding, so that the request carries protected values in sealed form; a
  // failure here means nothing was sent.
  auto forms = co_await sealed_forms(shared, std::move(tx_data));
  if (!forms) co_return Failure(std::move(forms.error()));
  const auto encoded = core::encode_wire(core::EdnValue::vector(*std::move(forms)));
  // Kept in this coroutine's frame, since the retry loop borrows the bytes by reference until it
  // ends.
  const std::string bytes(encoded.begin(), encoded.end());
  auto reply = co_await transact_with_failover(*shared, bytes);
  if (!reply) co_return Failure(peer_failure(std::move(reply.error())));
  const std::string& tempid_bytes = reply->tempids();
  auto tempids = peer::decode_tempids(
      {reinterpret_cast<const std::uint8_t*>(tempid_bytes.data()), tempid_bytes.size()});
  // From here on the transactor has already answered with success, so an error from the tempids or
  // from the wait below does not mean that the transaction failed.
  if (!tempids) co_return Failure(peer_failure(std::move(tempids.error())));
  auto snapshot = co_await await_snapshot_basis(shared, reply->basis_t());
  if (!snapshot) co_return Failure(peer_failure(std::move(snapshot.error())));
  co_return TransactResult{
      reply->basis_before(), reply->basis_t(), reply->tx_instant(), entity_ids(*tempids),
      DbTarget{ViewSelector::current(), new_local_db(*std::move(snapshot), peer_)}};
}

asio::awaitable<std::expected<db::Db, peer::PeerError>> await_snapshot_basis(
    std::shared_ptr<peer::PeerShared> peer, std::uint64_t target) {
  auto receiver = peer->applied_basis.subscribe();
  auto reached =
      co_await receiver.wait_for([target](std::uint64_t basis) { return basis >= target; });
  if (!reached) co_return std::unexpected(peer::PeerError::closed());
  // Read after the wait, so it can already include transactions later than `target`; a caller must
  // not take its basis to equal `target`.
  co_return peer::current_db(*peer);
}

}  // namespace tavoro::client
