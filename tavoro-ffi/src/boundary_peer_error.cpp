#include "tavoro/ffi/boundary_peer_error.hpp"

#include <cstdint>
#include <limits>
#include <utility>
#include <variant>

#include "tavoro/ffi/boundary_conversions.hpp"

namespace tavoro::ffi {
namespace {

using K = BoundaryErrorKind;

// gRPC's codes are 0 to 16; a larger number (which only a broken peer could carry) is kept as
// the largest code the record holds, which the status table still reads as a protocol error.
std::int32_t status_code(std::uint32_t code) {
  constexpr auto kMax = static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());
  return static_cast<std::int32_t>(code < kMax ? code : kMax);
}

struct FromPeer {
  const peer::PeerError& whole;

  BoundaryError operator()(peer::TransportError& e) const {
    return boundary_transport_error(e.message());
  }
  BoundaryError operator()(peer::GrpcStatus& e) const {
    return boundary_error_from_status(status_code(e.code), peer::display_status(e));
  }
  BoundaryError operator()(core::WireError& e) const { return boundary_error_from_wire(e); }
  BoundaryError operator()(peer::SnapshotError& e) const {
    return boundary_storage_error(e.message());
  }
  BoundaryError operator()(peer::PeerError::Protocol& e) const {
    return boundary_protocol_error(std::move(e.message));
  }
  BoundaryError operator()(peer::PeerError::Closed&) const { return boundary_connection_closed(); }
  // Transaction-form, missing-key and protection failures all show the peer error's own text.
  template <typename Other>
  BoundaryError operator()(Other&) const {
    return BoundaryError::make(K::TransactionError, peer::display_peer_error(whole));
  }
};

}  // namespace

BoundaryError boundary_error_from_peer(peer::PeerError error) {
  return std::visit(FromPeer{error}, error.payload);
}

}  // namespace tavoro::ffi
