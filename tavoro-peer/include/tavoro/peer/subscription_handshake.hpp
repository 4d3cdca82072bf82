// Opening the subscription stream on one transactor endpoint and taking its first item, the
// handshake. The peer start and every reconnect of the subscription loop do both the same way.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include <asio/awaitable.hpp>

#include "tavoro/peer/peer_config.hpp"
#include "tavoro/peer/peer_error.hpp"
#include "tavoro/peer/peer_shared.hpp"
#include "tavoro/peer/transactor_channel.hpp"

namespace tavoro::peer {

// A transactor client and the subscription stream opened through it.
struct OpenSubscription {
  TransactorClient client;
  SubscribeStream stream;
};

// Connects to `endpoint` with the configuration's TLS settings and token and starts the
// Subscribe call for the configuration's database from `basis` (0: nothing held). Failures:
// those of connect_transactor (Protocol "bad endpoint: {}", Transport). A status the server
// answers the call with arrives as the stream's first result.
[[nodiscard]] asio::awaitable<std::expected<OpenSubscription, PeerError>> open_subscription(
    const PeerConfig& config, std::string endpoint, std::uint64_t basis);

// Reads the first item of `stream`, without a time limit, and installs it as the handshake:
// the heartbeat interval, then the schema maps (a peer without a database value gets the empty
// database of that schema with a new interner), then the index basis. Failures, each leaving the
// peer unchanged: the Status error for a status; Protocol "subscription ended before handshake"
// for an ended stream or an empty item; Protocol "subscription must begin with a handshake" for
// any other item; Protocol "published snapshot basis {applied} is newer than transactor basis
// {basis_t}" for a handshake behind the applied basis; the Wire error for a schema that does not
// decode.
[[nodiscard]] asio::awaitable<std::expected<void, PeerError>> take_handshake(
    PeerShared& peer, SubscribeStream& stream);

// As take_handshake, for an item already read.
[[nodiscard]] std::expected<void, PeerError> install_handshake(PeerShared& peer,
                                                               const v1::SubscribeItem& item);

}  // namespace tavoro::peer
