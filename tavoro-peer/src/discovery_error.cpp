/*
 * Turns a discovery error into its display text, one overload for each alternative of the payload.
 */
#include "tavoro/peer/discovery_error.hpp"

namespace tavoro::peer {
namespace {

struct DiscoveryText {
  std::string operator()(const DiscoveryError::NoEndpoint&) const {
    return "no transactor endpoint accepted storage discovery";
  }
  std::string operator()(const DiscoveryError::NoDirectStorageBackend&) const {
    return "transactor returned no direct-storage backend";
  }
  // Shown as the peer error words it, with no prefix about discovery.
  std::string operator()(const PeerError& e) const { return e.message(); }
};

}  // namespace

std::string DiscoveryError::message() const {
  return std::visit(DiscoveryText{}, payload);
}

}  // namespace tavoro::peer
