// Why storage discovery found no storage to read: no transactor answered, or the one that
// answered keeps its storage to itself. Only the last endpoint's failure is kept.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "tavoro/peer/peer_error.hpp"

namespace tavoro::peer {

struct DiscoveryError {
  // In the order of Payload's alternatives; other layers refer to the numbers.
  enum class Kind : std::uint8_t {
    NoEndpoint = 0,
    NoDirectStorageBackend = 1,
    Endpoint = 2,
  };

  // No endpoint was given, so none was asked.
  struct NoEndpoint {
    friend bool operator==(const NoEndpoint&, const NoEndpoint&) = default;
  };
  // A transactor answered without a storage description; the endpoints after it were not asked.
  struct NoDirectStorageBackend {
    friend bool operator==(const NoDirectStorageBackend&, const NoDirectStorageBackend&) = default;
  };

  // The error of the last endpoint that failed, unchanged.
  using Payload = std::variant<NoEndpoint, NoDirectStorageBackend, PeerError>;

  Payload payload;

  [[nodiscard]] Kind kind() const { return static_cast<Kind>(payload.index()); }

  [[nodiscard]] static DiscoveryError no_endpoint() { return {NoEndpoint{}}; }
  [[nodiscard]] static DiscoveryError no_direct_storage_backend() {
    return {NoDirectStorageBackend{}};
  }
  [[nodiscard]] static DiscoveryError endpoint(PeerError error) { return {std::move(error)}; }

  // "no transactor endpoint accepted storage discovery", "transactor returned no direct-storage
  // backend", or the endpoint's error as the peer displays it.
  [[nodiscard]] std::string message() const;
};

}  // namespace tavoro::peer
