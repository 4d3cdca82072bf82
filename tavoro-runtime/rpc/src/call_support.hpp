// What the unary and streaming calls share: metadata checks, the status rule, and handing a
// completion to the awaiting task.
#pragma once

#include <optional>
#include <string_view>

#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>
#include <asio/any_io_executor.hpp>
#include <asio/cancellation_signal.hpp>

#include "tavoro/runtime/rpc/call.hpp"

namespace tavoro::runtime::rpc::detail {

// The status that fails a call whose metadata grpc++ could not send without ending the process;
// none when every value is sendable.
[[nodiscard]] std::optional<grpc::Status> check_metadata(const Metadata& metadata);

// Adds `metadata` to `context`. REQUIRES: check_metadata found nothing wrong.
void apply_metadata(grpc::ClientContext& context, const Metadata& metadata);

// The status a caller sees for the status that ended a call: an oversized reply becomes code 11.
[[nodiscard]] grpc::Status caller_status(const grpc::Status& status);

// Where a waiting operation is resumed, and how it is cancelled.
struct Waiter {
  asio::any_io_executor executor;
  asio::cancellation_slot slot;
};

}  // namespace tavoro::runtime::rpc::detail
