// The conversion of a storage discovery failure into a boundary error.
#pragma once

#include "tavoro/ffi/boundary_error.hpp"
#include "tavoro/peer/discovery_error.hpp"

namespace tavoro::ffi {

// `error` (consumed) as a boundary error; never fails:
//   NoEndpoint              ConnectionFailedError "no transactor endpoint accepted storage
//   discovery" NoDirectStorageBackend  StorageError "transactor returned no direct-storage backend"
//   Endpoint                the last endpoint's peer error, as a connection's error converts
// None carries a gRPC code but an endpoint's status.
[[nodiscard]] BoundaryError boundary_error_from_discovery(peer::DiscoveryError error);

}  // namespace tavoro::ffi
