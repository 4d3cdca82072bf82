/*
 * Opens a subscription stream and installs its first item, the handshake, into the shared peer
 * state. open_subscription connects and starts the call; take_handshake then reads one item and
 * hands it to install_handshake, which validates it before it changes the peer. The schema is
 * written under `state_mutex`, the heartbeat interval and index basis outside it.
 */
#include "tavoro/peer/subscription_handshake.hpp"

#include <mutex>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "tavoro/core/schema_payload.hpp"
#include "tavoro/db/decoded_schema.hpp"
#include "tavoro/protocol/requests.hpp"

namespace tavoro::peer {
namespace {

// The span borrows the string's memory, so the string must outlive it.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The database is built from both arguments before they are moved into the state; moving first
// would leave it to be built from emptied values.
PeerState fresh_state(db::Schema schema, core::Idents idents) {
  PeerState state;
  state.db = db::install_schema_snapshot(db::empty_db(schema), idents, state.interner);
  state.schema = std::move(schema);
  state.idents = std::move(idents);
  return state;
}

// A peer that already has a database, as after a reconnect, keeps it with the reports applied so
// far; only the schema and idents beside it are replaced.
void install_schema(PeerShared& peer, db::Schema schema, core::Idents idents) {
  std::unique_lock lock(peer.state_mutex);
  if (!peer.state.db) {
    peer.state = fresh_state(std::move(schema), std::move(idents));
    return;
  }
  peer.state.schema = std::move(schema);
  peer.state.idents = std::move(idents);
}

}  // namespace

// `config` is held by reference and read again after the connection is made, so it must stay alive
// until the result has been awaited.
asio::awaitable<std::expected<OpenSubscription, PeerError>> open_subscription(
    const PeerConfig& config, std::string endpoint, std::uint64_t basis) {
  const auto request = protocol::make_subscribe_request(config.database, basis);
  auto connect = connect_transactor(std::move(endpoint), config);
  auto channel = co_await std::move(connect);
  if (!channel) co_return std::unexpected(std::move(channel.error()));
  // The channel is connected once connect_transactor succeeds, so the client accepts calls now.
  TransactorClient client = transactor_client(std::move(*channel), config.token);
  SubscribeStream stream = client.subscribe(request);
  co_return OpenSubscription{std::move(client), std::move(stream)};
}

std::expected<void, PeerError> install_handshake(PeerShared& peer, const v1::SubscribeItem& item) {
  if (item.item_case() == v1::SubscribeItem::ITEM_NOT_SET)
    return std::unexpected(PeerError::protocol("subscription ended before handshake"));
  if (item.item_case() != v1::SubscribeItem::kHandshake)
    return std::unexpected(PeerError::protocol("subscription must begin with a handshake"));
  const v1::Handshake& handshake = item.handshake();
  const std::uint64_t applied = peer.applied_basis.borrow();
  // Equal bases pass. A peer that has applied basis 12 refuses a handshake at basis 11, because
  // that transactor is behind what the peer already holds.
  if (handshake.basis_t() < applied)
    return std::unexpected(PeerError::protocol(
        fmt::format("published snapshot basis {} is newer than transactor basis {}", applied,
                    handshake.basis_t())));
  // Decoding comes before the first write to the peer, so a malformed schema leaves it unchanged.
  auto decoded = core::decode_attributes(bytes_of(handshake.schema()));
  if (!decoded) return std::unexpected(PeerError{decoded.error()});
  peer.heartbeat_interval_ms.store(handshake.heartbeat_interval_ms(), std::memory_order_relaxed);
  install_schema(peer, db::schema_from_attributes(*decoded), std::move(decoded->idents));
  peer.index_basis.send(handshake.index_basis_t());
  return {};
}

asio::awaitable<std::expected<void, PeerError>> take_handshake(PeerShared& peer,
                                                               SubscribeStream& stream) {
  auto next = stream.next();
  auto first = co_await std::move(next);
  if (!first) co_return std::unexpected(PeerError{std::move(first.error())});
  if (!*first)
    co_return std::unexpected(PeerError::protocol("subscription ended before handshake"));
  co_return install_handshake(peer, **first);
}

}  // namespace tavoro::peer
