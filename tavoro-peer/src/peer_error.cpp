/*
 * Produces the text of a PeerError by visiting its payload. Most alternatives supply their own
 * message or use display_status; protocol errors, closed connections and missing class keys are
 * worded here.
 */
#include "tavoro/peer/peer_error.hpp"

#include <fmt/format.h>

namespace tavoro::peer {
namespace {

// std::visit needs a matching overload for each payload alternative, so a new alternative needs
// its text added here.
struct PeerText {
  std::string operator()(const TransportError& e) const { return e.message(); }
  std::string operator()(const GrpcStatus& e) const { return display_status(e); }
  std::string operator()(const core::WireError& e) const { return e.message(); }
  std::string operator()(const SnapshotError& e) const { return e.message(); }
  std::string operator()(const PeerError::Protocol& e) const {
    return fmt::format("protocol error: {}", e.message);
  }
  std::string operator()(const PeerError::Closed&) const { return "connection closed"; }
  std::string operator()(const TxFormError& e) const { return e.message(); }
  std::string operator()(const PeerError::NoClassKey& e) const {
    return fmt::format("cannot seal for protection class {}: this peer holds no key for it",
                       e.class_id);
  }
  std::string operator()(const db::protect::ProtectionError& e) const { return e.message(); }
};

}  // namespace

std::string PeerError::message() const {
  return std::visit(PeerText{}, payload);
}

// Gives the same text as PeerError::message(), as a free function.
std::string display_peer_error(const PeerError& error) {
  return error.message();
}

}  // namespace tavoro::peer
