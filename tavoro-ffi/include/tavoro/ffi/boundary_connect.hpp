// The connect-type operations of the boundary that stand without a connection backend: storage
// discovery for _discover_storage_backend, the storage kind names, and the endpoint checks that
// come before anything touches the network.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavoro/ffi/boundary_error.hpp"
#include "tavoro/ffi/boundary_operations.hpp"
#include "tavoro/peer/peer_config.hpp"
#include "tavoro/peer/tls_options.hpp"
#include "tavoro/store/storage_connection.hpp"

namespace tavoro::ffi {

// Where a connect-type operation goes and how: converted, owned by the operation.
struct TransactorTarget {
  std::vector<std::string> endpoints;  // in the caller's order
  std::string database;
  std::optional<std::string> token;
  std::optional<peer::TlsOptions> tls;
};

// What connect_local adds to its target: direct storage, and with it optionally a segment cache.
struct LocalConnectRequest {
  TransactorTarget target;
  bool direct_storage = false;
  std::optional<peer::SegmentCacheSettings> segment_cache;  // only with direct storage
};

// A local connection: no endpoint fails first; with direct storage the transactors' storage is
// discovered, opened and read through the segment cache when one is set (every failure of that
// a StorageError with the failure's text, or discovery's own error); then the peer starts (its
// failure as a connection's error converts). Nothing is left running on failure.
[[nodiscard]] BoundaryTask<std::shared_ptr<PeerHandle>> boundary_connect_local(
    LocalConnectRequest request);

// A remote connection to the peer server at `endpoint` (used as given once it is not blank).
[[nodiscard]] BoundaryTask<std::shared_ptr<PeerHandle>> boundary_connect_remote(
    std::string endpoint, std::string database, std::optional<std::string> token,
    std::optional<peer::TlsOptions> tls);

// The kind name of the storage that `storage` names: "memory", "filesystem", "postgres",
// "turso", "s3", or a plugin's own kind unchanged. No backend: StorageError "transactor returned
// no direct-storage backend".
[[nodiscard]] std::expected<std::string, BoundaryError> storage_backend_kind_name(
    const store::StorageConnection& storage);

// Asks the transactors (in order) for their storage and gives its kind name; nothing is opened
// and the registry is not consulted. Discovery's failure comes as it is (an empty endpoint list
// is its own failure).
[[nodiscard]] BoundaryTask<std::string> boundary_discover_storage_backend(TransactorTarget target);

// connect_local's first step: no transactor endpoint is ConnectionFailedError "at least one
// transactor endpoint is required".
[[nodiscard]] std::optional<BoundaryError> check_transactor_endpoints(
    const std::vector<std::string>& endpoints);

// connect_remote's first step: an endpoint of Unicode white space only (or empty) is
// ConnectionFailedError "a peer-server endpoint is required". The endpoint itself is used as
// given afterwards; the trim serves only this test.
[[nodiscard]] std::optional<BoundaryError> check_peer_server_endpoint(std::string_view endpoint);

}  // namespace tavoro::ffi
