/*
 * Renders a gRPC status as text for error messages. The numeric code is looked up in a fixed
 * table, and the status's own message follows, quoted, when there is one.
 */
#include "tavoro/peer/grpc_status.hpp"

#include <array>

#include <fmt/format.h>

#include "tavoro/store/quoted_text.hpp"

namespace tavoro::peer {
namespace {

// Indexed by the numeric status code, so the order must not change: code 5 reads the not-found
// text.
constexpr std::array<std::string_view, 17> kDescriptions = {
    "The operation completed successfully",
    "The operation was cancelled",
    "Unknown error",
    "Client specified an invalid argument",
    "Deadline expired before operation could complete",
    "Some requested entity was not found",
    "Some entity that we attempted to create already exists",
    "The caller does not have permission to execute the specified operation",
    "Some resource has been exhausted",
    "The system is not in a state required for the operation's execution",
    "The operation was aborted",
    "Operation was attempted past the valid range",
    "Operation is not implemented or not supported",
    "Internal error",
    "The service is currently unavailable",
    "Unrecoverable data loss or corruption",
    "The request does not have valid authentication credentials",
};

constexpr std::uint32_t kUnknownCode = 2;

}  // namespace

std::string_view status_code_description(std::uint32_t code) {
  // Codes 0 to 16 index the table; 17 and above fall back to entry 2, "Unknown error", instead of
  // reading past the end.
  return code < kDescriptions.size() ? kDescriptions[code] : kDescriptions[kUnknownCode];
}

std::string display_status(const GrpcStatus& status) {
  std::string text = fmt::format("code: '{}'", status_code_description(status.code));
  if (!status.message.empty()) {
    text += ", message: ";
    text += store::quote_text(status.message, store::NulEscape::CodePoint);
  }
  return text;
}

}  // namespace tavoro::peer
