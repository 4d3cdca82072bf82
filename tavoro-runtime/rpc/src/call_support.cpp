#include "call_support.hpp"

#include <algorithm>

namespace tavoro::runtime::rpc::detail {

namespace {

// What grpc++ sends without complaint: it aborts the process on any other byte in a value.
bool is_sendable_value(std::string_view value) {
  return std::ranges::all_of(value, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 32 && byte <= 126;
  });
}

}  // namespace

std::optional<grpc::Status> check_metadata(const Metadata& metadata) {
  for (const auto& [name, value] : metadata) {
    if (!is_sendable_value(value))
      return grpc::Status(grpc::StatusCode::INTERNAL, "metadata value is not printable ASCII");
  }
  return std::nullopt;
}

void apply_metadata(grpc::ClientContext& context, const Metadata& metadata) {
  for (const auto& [name, value] : metadata)
    context.AddMetadata(name, value);
}

grpc::Status caller_status(const grpc::Status& status) {
  // gRPC reports a reply over the receive limit as "resource exhausted", which reads as the
  // server being out of a resource; for the caller it is a reply out of the accepted range.
  constexpr std::string_view kOversized = "Received message larger than max";
  if (status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED &&
      std::string_view(status.error_message()).starts_with(kOversized))
    return grpc::Status(grpc::StatusCode::OUT_OF_RANGE, status.error_message());
  return status;
}

}  // namespace tavoro::runtime::rpc::detail
