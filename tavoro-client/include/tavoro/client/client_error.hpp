// ClientError: the one error of every connection and database-backend operation, local or
// remote. It wraps what failed without re-wording it; only the boundary turns it into text, with
// the display functions below (one per variant).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "tavoro/core/wire_error.hpp"
#include "tavoro/peer/grpc_status.hpp"
#include "tavoro/peer/peer_error.hpp"
#include "tavoro/peer/transport_error.hpp"
#include "tavoro/query/query_error.hpp"

namespace tavoro::client {

struct ClientError {
  // In the order of Payload's alternatives; the boundary refers to the numbers.
  enum class Kind : std::uint8_t {
    Peer = 0,       // the embedded peer failed (local transact, sync, protection, start)
    Query = 1,      // the query engine failed (local query, pull, datoms)
    Status = 2,     // a remote call failed; the status exactly as the call ended
    Transport = 3,  // the remote channel could not be opened
    Wire = 4,       // remote reply bytes that do not decode
    Decode = 5,     // a value that cannot be read as what it must be
    Protocol = 6,   // a reply or an argument that breaks the protocol
  };

  struct Decode {
    std::string message;
    friend bool operator==(const Decode&, const Decode&) = default;
  };
  struct Protocol {
    std::string message;
    friend bool operator==(const Protocol&, const Protocol&) = default;
  };

  using Payload = std::variant<peer::PeerError, query::QueryEngineError, peer::GrpcStatus,
                               peer::TransportError, core::WireError, Decode, Protocol>;

  Payload payload;

  [[nodiscard]] Kind kind() const noexcept { return static_cast<Kind>(payload.index()); }

  [[nodiscard]] static ClientError peer(peer::PeerError error) { return {std::move(error)}; }
  [[nodiscard]] static ClientError query(query::QueryEngineError error) {
    return {std::move(error)};
  }
  [[nodiscard]] static ClientError status(peer::GrpcStatus status) { return {std::move(status)}; }
  [[nodiscard]] static ClientError status(std::uint32_t code, std::string message) {
    return {peer::GrpcStatus{code, std::move(message)}};
  }
  [[nodiscard]] static ClientError transport(peer::TransportError error) { return {error}; }
  [[nodiscard]] static ClientError wire(core::WireError error) { return {error}; }
  [[nodiscard]] static ClientError decode(std::string message) {
    return {Decode{std::move(message)}};
  }
  [[nodiscard]] static ClientError protocol(std::string message) {
    return {Protocol{std::move(message)}};
  }
};

// The text of a wrapped peer error: the peer error's own text, except that a protocol failure
// shows its bare message (the peer's own display prefixes it). A status shows as
// display_client_status, a closed peer as "connection closed".
[[nodiscard]] std::string display_client_peer_error(const peer::PeerError& error);

// The query engine error's text; fuel exhaustion shows as "query fuel exhausted".
[[nodiscard]] std::string display_client_query_error(const query::QueryEngineError& error);

// "code: '<description>'", then ", message: <quoted message>" when the message is not empty.
[[nodiscard]] std::string display_client_status(const peer::GrpcStatus& status);

// The transport error's text, such as "transport error" or "invalid URI".
[[nodiscard]] std::string display_client_transport_error(const peer::TransportError& error);

// The wire codec error's text.
[[nodiscard]] std::string display_client_wire_error(const core::WireError& error);

// The carried message, unchanged.
[[nodiscard]] std::string display_client_decode_error(const ClientError::Decode& error);
[[nodiscard]] std::string display_client_protocol_error(const ClientError::Protocol& error);

// The text of `error` by its variant, with the functions above.
[[nodiscard]] std::string display_client_error(const ClientError& error);

}  // namespace tavoro::client
