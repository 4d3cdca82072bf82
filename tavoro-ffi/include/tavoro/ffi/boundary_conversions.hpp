// Conversions of the library's errors into boundary errors, and the boundary errors that the
// module raises itself. Each takes its input by value or reference and never fails.
#pragma once

#include <string>
#include <string_view>

#include "tavoro/core/wire_error.hpp"
#include "tavoro/ffi/boundary_error.hpp"
#include "tavoro/query/query_error.hpp"
#include "tavoro/store/store_error.hpp"
#include "tavoro/store_plugin/plugin_load_error.hpp"

namespace tavoro::ffi {

// A query engine error: running out of fuel is FuelExhaustedError "query fuel exhausted"; every
// other variant is QueryError with the error's text.
[[nodiscard]] BoundaryError boundary_error_from_query(const query::QueryEngineError& error);

// A wire codec failure: DecodeError with the codec's text.
[[nodiscard]] BoundaryError boundary_error_from_wire(const core::WireError& error);

// A storage failure: StorageError with the store error's text.
[[nodiscard]] BoundaryError boundary_error_from_store(const store::StoreError& error);

// A storage plugin that could not be loaded or registered: StorageError with the loader's text.
[[nodiscard]] BoundaryError boundary_error_from_plugin_load(
    const store_plugin::PluginLoadError& error);

// A protocol violation of a peer server or transactor: ProtocolError with `text`, the carried
// text itself (a peer's protocol error shows it without its "protocol error: " prefix).
[[nodiscard]] BoundaryError boundary_protocol_error(std::string text);

// Data that does not decode or has the wrong shape: DecodeError with `text` as it stands.
[[nodiscard]] BoundaryError boundary_decode_error(std::string text);

// A snapshot or storage failure already rendered as text: StorageError with `text`.
[[nodiscard]] BoundaryError boundary_storage_error(std::string text);

// A transport failure: ConnectionFailedError with `text`, the transport error kind's fixed text
// ("transport error", "invalid URI", ...) and never its underlying cause.
[[nodiscard]] BoundaryError boundary_transport_error(std::string_view text);

// The peer's own closed error: ClosedError "connection closed".
[[nodiscard]] BoundaryError boundary_connection_closed();

// The handles' closed error: ClosedError "peer is closed".
[[nodiscard]] BoundaryError boundary_peer_closed();

// connect_local with no transactor endpoint: ConnectionFailedError.
[[nodiscard]] BoundaryError boundary_no_transactor_endpoint();

// connect_remote with an empty endpoint: ConnectionFailedError.
[[nodiscard]] BoundaryError boundary_no_peer_server_endpoint();

// Storage discovery before any endpoint was tried: ConnectionFailedError.
[[nodiscard]] BoundaryError boundary_no_discovery_endpoint();

// A transactor that describes no direct-storage backend: StorageError.
[[nodiscard]] BoundaryError boundary_no_direct_storage_backend();

// Transaction data that is not a vector: DecodeError.
[[nodiscard]] BoundaryError boundary_tx_data_not_vector();

// The conversion of a ClientError lives in boundary_client_error.hpp.

}  // namespace tavoro::ffi
