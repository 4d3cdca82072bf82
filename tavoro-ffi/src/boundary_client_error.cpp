/*
 * Turns a client error into the boundary's error record by visiting its payload. The error arrives
 * by value, so overloads can move message text out of it without touching the caller's copy. A new
 * payload alternative has to be accepted by an overload here, or std::visit does not compile.
 */
#include "tavoro/ffi/boundary_client_error.hpp"

#include <utility>
#include <variant>

#include "tavoro/ffi/boundary_conversions.hpp"
#include "tavoro/ffi/boundary_peer_error.hpp"

namespace tavoro::ffi {
namespace {

struct FromClient {
  BoundaryError operator()(peer::PeerError& e) const {
    return boundary_error_from_peer(std::move(e));
  }
  BoundaryError operator()(query::QueryEngineError& e) const {
    return boundary_error_from_query(e);
  }
  BoundaryError operator()(peer::GrpcStatus& e) const {
    // The same path as a status inside a peer error, so text and code cannot drift apart.
    return boundary_error_from_peer(peer::PeerError{std::move(e)});
  }
  BoundaryError operator()(peer::TransportError& e) const {
    return boundary_transport_error(e.message());
  }
  BoundaryError operator()(core::WireError& e) const { return boundary_error_from_wire(e); }
  BoundaryError operator()(client::ClientError::Decode& e) const {
    return boundary_decode_error(std::move(e.message));
  }
  BoundaryError operator()(client::ClientError::Protocol& e) const {
    return boundary_protocol_error(std::move(e.message));
  }
};

}  // namespace

BoundaryError boundary_error_from_client(client::ClientError error) {
  // The payload is visited as an lvalue of this function's own copy, which is what lets the
  // non-const reference overloads bind.
  return std::visit(FromClient{}, error.payload);
}

}  // namespace tavoro::ffi
