// PeerError: the one error of the embedded peer, its channels and its outgoing transactions.
// Wrapped errors keep their own text; the peer never re-words them.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "tavoro/core/wire_error.hpp"
#include "tavoro/db/protect/protection_error.hpp"
#include "tavoro/peer/grpc_status.hpp"
#include "tavoro/peer/snapshot_error.hpp"
#include "tavoro/peer/transport_error.hpp"
#include "tavoro/peer/tx_form_error.hpp"

namespace tavoro::peer {

struct PeerError {
  // In the order of Payload's alternatives; other layers refer to the numbers.
  enum class Kind : std::uint8_t {
    Transport = 0,
    Status = 1,
    Wire = 2,
    Snapshot = 3,
    Protocol = 4,
    Closed = 5,
    TxForm = 6,
    NoClassKey = 7,
    Protection = 8,
  };

  // A broken protocol or a bad argument, such as "no endpoints configured".
  struct Protocol {
    std::string message;
  };
  // The peer has gone away.
  struct Closed {};
  // A protected value must be sealed for this class, and the peer holds no key for it.
  struct NoClassKey {
    std::uint64_t class_id = 0;
  };

  using Payload = std::variant<TransportError, GrpcStatus, core::WireError, SnapshotError, Protocol,
                               Closed, TxFormError, NoClassKey, db::protect::ProtectionError>;

  Payload payload;

  [[nodiscard]] Kind kind() const { return static_cast<Kind>(payload.index()); }

  [[nodiscard]] static PeerError protocol(std::string message) {
    return {Protocol{std::move(message)}};
  }
  [[nodiscard]] static PeerError status(std::uint32_t code, std::string message) {
    return {GrpcStatus{code, std::move(message)}};
  }
  [[nodiscard]] static PeerError closed() { return {Closed{}}; }

  // The display text: a wrapped transport, wire, snapshot, transaction-form or protection error
  // shows its own text; a status shows display_status; otherwise "protocol error: {}",
  // "connection closed" or "cannot seal for protection class {}: this peer holds no key for it".
  [[nodiscard]] std::string message() const;
};

// The same text as error.message().
[[nodiscard]] std::string display_peer_error(const PeerError& error);

}  // namespace tavoro::peer
