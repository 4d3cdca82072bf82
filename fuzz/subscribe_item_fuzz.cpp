// A transactor's subscription stream, as a peer follows it. Each record of the input is one
// serialized SubscribeItem (records that do not parse are skipped: no item comes of them); a
// handshake is installed as at a start or reconnect, every other item applied.
// Nothing crashes, whatever schema or datoms the items carry; a failed item leaves the database
// value, its instants and the published bases as they were; an applied report publishes its t
// only with a database value at that basis; and the final value's indexes and statistics build,
// as the first query or stats call would build them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "fuzz_records.hpp"
#include "tavoro/db/db_indexes.hpp"
#include "tavoro/peer/peer_shared.hpp"
#include "tavoro/peer/subscribe_item.hpp"
#include "tavoro/peer/subscription_handshake.hpp"
#include "tavoro/v1/transactor.pb.h"

namespace {

using tavoro::peer::PeerError;
using tavoro::peer::PeerShared;

void check(bool ok) {
  if (!ok) std::abort();
}

// What a failed item must leave untouched.
struct Observed {
  std::optional<std::uint64_t> basis;
  std::size_t instants = 0;
  std::uint64_t applied = 0;
  std::uint64_t index_basis = 0;
  std::uint64_t heartbeat = 0;

  friend bool operator==(const Observed&, const Observed&) = default;
};

Observed observe(const PeerShared& peer) {
  Observed seen;
  {
    std::shared_lock lock(peer.state_mutex);
    if (peer.state.db) seen.basis = peer.state.db->basis_t;
    seen.instants = peer.state.instants.size();
  }
  seen.applied = peer.applied_basis.borrow();
  seen.index_basis = peer.index_basis.borrow();
  seen.heartbeat = peer.heartbeat_interval_ms.load();
  return seen;
}

std::shared_ptr<PeerShared> offline_peer() {
  // Channels connect lazily; this one is never used, so it is made once and shared.
  static const auto channel =
      grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials());
  tavoro::peer::PeerConfig config;
  config.endpoints.emplace_back("http://127.0.0.1:1");
  return std::make_shared<PeerShared>(std::move(config), 0, tavoro::peer::PeerState{},
                                      tavoro::peer::TransactorClient(channel, std::nullopt), 0);
}

void install(PeerShared& peer, const tavoro::v1::SubscribeItem& item) {
  const Observed before = observe(peer);
  const auto installed = tavoro::peer::install_handshake(peer, item);
  const Observed after = observe(peer);
  if (!installed) {
    check(after == before && !installed.error().message().empty());
    return;
  }
  check(after.basis.has_value() && after.heartbeat == item.handshake().heartbeat_interval_ms() &&
        after.index_basis == item.handshake().index_basis_t());
}

void apply(PeerShared& peer, const tavoro::v1::SubscribeItem& item) {
  const Observed before = observe(peer);
  const auto applied = tavoro::peer::apply_subscribe_item(peer, item);
  const Observed after = observe(peer);
  if (!applied) {
    check(after == before && !applied.error().message().empty());
    check(applied.error().kind() ==
          (before.basis ? PeerError::Kind::Wire : PeerError::Kind::Protocol));
    return;
  }
  if (!item.has_tx_report()) return;
  const std::uint64_t t = item.tx_report().t();
  if (before.basis && t > *before.basis) {
    check(after.basis == t && after.applied == t);
  } else {
    check(after == before);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto peer = offline_peer();
  for (const auto record : tavoro::fuzzing::split_records(std::span(data, size))) {
    tavoro::v1::SubscribeItem item;
    if (!item.ParseFromArray(record.data(), static_cast<int>(record.size()))) continue;
    if (item.has_handshake()) {
      install(*peer, item);
    } else {
      apply(*peer, item);
    }
  }
  std::shared_lock lock(peer->state_mutex);
  if (!peer->state.db) return 0;
  (void)tavoro::db::db_stats(*peer->state.db);
  (void)tavoro::db::db_stats(tavoro::db::history(*peer->state.db));
  return 0;
}
