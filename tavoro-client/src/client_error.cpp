/*
 * Turns a ClientError into its text. display_client_error visits the payload with ClientText,
 * whose overloads pass each kind of error to its own display function, so a caller holding just
 * the inner error gets the same text as one holding the whole ClientError. The functions keep no
 * state and add no wording of their own here.
 */
#include "tavoro/client/client_error.hpp"

namespace tavoro::client {
namespace {

// std::visit must find a matching call for every alternative of the payload, so a new kind of
// error needs an overload here besides its display function.
struct ClientText {
  std::string operator()(const peer::PeerError& e) const { return display_client_peer_error(e); }
  std::string operator()(const query::QueryEngineError& e) const {
    return display_client_query_error(e);
  }
  std::string operator()(const peer::GrpcStatus& e) const { return display_client_status(e); }
  std::string operator()(const peer::TransportError& e) const {
    return display_client_transport_error(e);
  }
  std::string operator()(const core::WireError& e) const { return display_client_wire_error(e); }
  std::string operator()(const ClientError::Decode& e) const {
    return display_client_decode_error(e);
  }
  std::string operator()(const ClientError::Protocol& e) const {
    return display_client_protocol_error(e);
  }
};

}  // namespace

std::string display_client_peer_error(const peer::PeerError& error) {
  // Callers match on the protocol text itself ("bad endpoint: ..."), so it goes out bare here.
  if (const auto* protocol = std::get_if<peer::PeerError::Protocol>(&error.payload)) {
    return protocol->message;
  }
  // Payloads other than Protocol get whatever text PeerError builds for them.
  return error.message();
}

std::string display_client_query_error(const query::QueryEngineError& error) {
  return error.message();
}

std::string display_client_status(const peer::GrpcStatus& status) {
  return peer::display_status(status);
}

std::string display_client_transport_error(const peer::TransportError& error) {
  return error.message();
}

std::string display_client_wire_error(const core::WireError& error) {
  return error.message();
}

std::string display_client_decode_error(const ClientError::Decode& error) {
  return error.message;
}

std::string display_client_protocol_error(const ClientError::Protocol& error) {
  return error.message;
}

std::string display_client_error(const ClientError& error) {
  return std::visit(ClientText{}, error.payload);
}

}  // namespace tavoro::client
