/*
 * Maps a failed storage discovery to a boundary error. The outcomes without detail get fixed
 * texts, while an endpoint's peer error goes through the client conversion, so a status such as 16
 * keeps its code and its authentication kind.
 */
#include "tavoro/ffi/boundary_discovery_error.hpp"

#include <utility>
#include <variant>

#include "tavoro/ffi/boundary_client_error.hpp"
#include "tavoro/ffi/boundary_conversions.hpp"

namespace tavoro::ffi {
namespace {

struct FromDiscovery {
  BoundaryError operator()(peer::DiscoveryError::NoEndpoint&) const {
    return boundary_no_discovery_endpoint();
  }
  BoundaryError operator()(peer::DiscoveryError::NoDirectStorageBackend&) const {
    return boundary_no_direct_storage_backend();
  }
  BoundaryError operator()(peer::PeerError& e) const {
    return boundary_error_from_client(client::ClientError::peer(std::move(e)));
  }
};

}  // namespace

BoundaryError boundary_error_from_discovery(peer::DiscoveryError error) {
  return std::visit(FromDiscovery{}, error.payload);
}

}  // namespace tavoro::ffi
