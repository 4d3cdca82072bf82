/*
 * Builds boundary errors by pairing each failure with a kind and either the source's own text or a
 * fixed message. The other conversions and the operations call these functions, so one condition
 * reads the same wherever it is met. None of them supplies a gRPC code; errors that stem from a
 * status are built elsewhere.
 */
#include "tavoro/ffi/boundary_conversions.hpp"

#include <utility>

namespace tavoro::ffi {
namespace {

using K = BoundaryErrorKind;

BoundaryError make(K kind, std::string message) {
  return BoundaryError::make(kind, std::move(message));
}

}  // namespace

BoundaryError boundary_error_from_query(const query::QueryEngineError& error) {
  // Running out of fuel gets its own kind and a fixed text, so a caller can tell it from a faulty
  // query without parsing messages.
  if (error.kind == query::QueryEngineError::Kind::FuelExhausted) {
    return make(K::FuelExhaustedError, "query fuel exhausted");
  }
  return make(K::QueryError, error.message());
}

BoundaryError boundary_error_from_wire(const core::WireError& error) {
  return make(K::DecodeError, core::display_wire_error(error));
}

BoundaryError boundary_error_from_store(const store::StoreError& error) {
  return make(K::StorageError, error.message());
}

BoundaryError boundary_error_from_plugin_load(const store_plugin::PluginLoadError& error) {
  return make(K::StorageError, error.message());
}

BoundaryError boundary_protocol_error(std::string text) {
  return make(K::ProtocolError, std::move(text));
}

BoundaryError boundary_decode_error(std::string text) {
  return make(K::DecodeError, std::move(text));
}

BoundaryError boundary_storage_error(std::string text) {
  return make(K::StorageError, std::move(text));
}

// The text is copied into the error, so the view need only last for this call.
BoundaryError boundary_transport_error(std::string_view text) {
  return make(K::ConnectionFailedError, std::string(text));
}

BoundaryError boundary_connection_closed() {
  return make(K::ClosedError, "connection closed");
}

// Shares its kind with the closed connection above, but is reported when a peer or database handle
// no longer holds its backend.
BoundaryError boundary_peer_closed() {
  return make(K::ClosedError, "peer is closed");
}

BoundaryError boundary_no_transactor_endpoint() {
  return make(K::ConnectionFailedError, "at least one transactor endpoint is required");
}

BoundaryError boundary_no_peer_server_endpoint() {
  return make(K::ConnectionFailedError, "a peer-server endpoint is required");
}

BoundaryError boundary_no_discovery_endpoint() {
  return make(K::ConnectionFailedError, "no transactor endpoint accepted storage discovery");
}

BoundaryError boundary_no_direct_storage_backend() {
  return make(K::StorageError, "transactor returned no direct-storage backend");
}

BoundaryError boundary_tx_data_not_vector() {
  return make(K::DecodeError, "transaction data must be a vector of forms");
}

}  // namespace tavoro::ffi
