/*
 * Makes a unary gRPC call that carries an optional bearer token, with every failure returned as a
 * GrpcStatus. The token becomes metadata first, so one that cannot be sent ends the call before
 * the request is handed to the channel.
 */
#include "tavoro/peer/authorized_call.hpp"

#include "tavoro/peer/bearer_token.hpp"

namespace tavoro::peer {

// Keeps the numeric code, so UNAVAILABLE arrives as 14, and the message; the status's binary error
// details are dropped.
GrpcStatus status_from_grpc(const grpc::Status& status) {
  return GrpcStatus{static_cast<std::uint32_t>(status.error_code()), status.error_message()};
}

std::expected<runtime::rpc::Metadata, GrpcStatus> token_metadata(
    const std::optional<std::string>& token) {
  auto header = attach_bearer_token(token);
  if (!header) return std::unexpected(std::move(header.error()));
  runtime::rpc::Metadata metadata;
  // Without a token the metadata stays empty, which is a success.
  if (*header) metadata.emplace_back(std::string(kAuthorizationHeader), std::move(**header));
  return metadata;
}

asio::awaitable<std::expected<grpc::ByteBuffer, GrpcStatus>> authorized_raw_call(
    std::shared_ptr<grpc::Channel> channel, std::string method, grpc::ByteBuffer request,
    std::optional<std::string> token) {
  auto metadata = token_metadata(token);
  if (!metadata) co_return std::unexpected(std::move(metadata.error()));
  auto call = runtime::rpc::unary_call(std::move(channel), std::move(method), std::move(request),
                                       std::move(*metadata));
  auto reply = co_await std::move(call);
  if (!reply) co_return std::unexpected(status_from_grpc(reply.error()));
  co_return std::move(*reply);
}

}  // namespace tavoro::peer
