/*
 * Tells whether an error counts as a failover error: transport errors do, gRPC statuses depend on
 * code and message text, and other kinds do not.
 */
#include "tavoro/peer/failover.hpp"

#include <string_view>

namespace tavoro::peer {
namespace {

bool status_is_failover(const GrpcStatus& status) {
  const std::string_view message = status.message;
  switch (status.code) {
    case kStatusFailedPrecondition:
      // The code alone does not decide; the message must contain one of these words, matched
      // case-sensitively.
      return message.find("standby") != std::string_view::npos ||
             message.find("deposed") != std::string_view::npos;
    case kStatusUnavailable:
      return message.find("connect") != std::string_view::npos;
    default:
      return false;
  }
}

}  // namespace

bool is_failover_error(const PeerError& error) {
  switch (error.kind()) {
    case PeerError::Kind::Transport:
      return true;
    case PeerError::Kind::Status:
      return status_is_failover(std::get<GrpcStatus>(error.payload));
    default:
      return false;
  }
}

}  // namespace tavoro::peer
