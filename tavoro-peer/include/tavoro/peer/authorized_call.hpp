// gRPC calls that carry the channel's bearer token and speak generated messages: the request is
// serialized, the token checked and attached ("authorization: Bearer <token>"), and every reply
// parsed. Failures come back as GrpcStatus values, never as exceptions.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <google/protobuf/message_lite.h>
#include <grpcpp/channel.h>
#include <asio/awaitable.hpp>

#include "tavoro/peer/grpc_status.hpp"
#include "tavoro/runtime/rpc/call.hpp"
#include "tavoro/runtime/rpc/message.hpp"

namespace tavoro::peer {

// The status of a reply that does not parse as the method's reply message.
inline constexpr std::string_view kUndecodableReply = "reply message does not decode";

// A status from grpc++'s form: its code and message.
[[nodiscard]] GrpcStatus status_from_grpc(const grpc::Status& status);

// One unary call of `method` with `request` and the token (none: no header). Result: the raw
// first reply message, or the status that failed the call: 13 "token is not valid metadata" for
// a token that cannot be sent (nothing is sent then), or the call's own status (see
// runtime/rpc/call.hpp).
[[nodiscard]] asio::awaitable<std::expected<grpc::ByteBuffer, GrpcStatus>> authorized_raw_call(
    std::shared_ptr<grpc::Channel> channel, std::string method, grpc::ByteBuffer request,
    std::optional<std::string> token);

// As authorized_raw_call, parsed into `Response`; a reply that does not parse fails with
// status 13 kUndecodableReply.
template <class Response>
[[nodiscard]] asio::awaitable<std::expected<Response, GrpcStatus>> authorized_unary_call(
    std::shared_ptr<grpc::Channel> channel, std::string method, grpc::ByteBuffer request,
    std::optional<std::string> token) {
  auto call = authorized_raw_call(std::move(channel), std::move(method), std::move(request),
                                  std::move(token));
  auto raw = co_await std::move(call);
  if (!raw) co_return std::unexpected(std::move(raw.error()));
  Response response;
  if (!runtime::rpc::parse_message(*raw, response))
    co_return std::unexpected(GrpcStatus{kStatusInternal, std::string(kUndecodableReply)});
  co_return response;
}

// As above with a generated request message, serialized at once; the call starts when the
// result is awaited.
template <class Response>
[[nodiscard]] asio::awaitable<std::expected<Response, GrpcStatus>> authorized_unary_call(
    std::shared_ptr<grpc::Channel> channel, std::string method,
    const google::protobuf::MessageLite& request, std::optional<std::string> token) {
  return authorized_unary_call<Response>(std::move(channel), std::move(method),
                                         runtime::rpc::serialize_message(request),
                                         std::move(token));
}

// A server stream whose messages are parsed into `Item`. Used by one task at a time; dropping it
// cancels the call.
template <class Item>
class AuthorizedStream {
 public:
  // A stream over a call in progress.
  explicit AuthorizedStream(runtime::rpc::ServerStream stream) : stream_(std::move(stream)) {}
  // A stream that failed before it was started: every next() gives `status`.
  explicit AuthorizedStream(GrpcStatus status) : end_(std::move(status)) {}

  // The next item; none once the stream has ended OK; the status that ended it otherwise. An
  // item that does not parse ends the stream (the call is cancelled) with status 13
  // kUndecodableReply. After the end every call gives the same end.
  asio::awaitable<std::expected<std::optional<Item>, GrpcStatus>> next() {
    if (end_) co_return std::unexpected(*end_);
    if (!stream_) co_return std::optional<Item>{};
    auto pending = stream_->next();
    auto step = co_await std::move(pending);
    if (!step) co_return fail(status_from_grpc(step.error()));
    if (!*step) {
      stream_.reset();
      co_return std::optional<Item>{};
    }
    Item item;
    if (!runtime::rpc::parse_message(**step, item))
      co_return fail(GrpcStatus{kStatusInternal, std::string(kUndecodableReply)});
    co_return std::optional<Item>{std::move(item)};
  }

 private:
  std::unexpected<GrpcStatus> fail(GrpcStatus status) {
    stream_.reset();  // cancels the call if it is still running
    end_ = status;
    return std::unexpected(std::move(status));
  }

  std::optional<runtime::rpc::ServerStream> stream_;
  std::optional<GrpcStatus> end_;
};

// The metadata for `token`, or the status that fails the call (see attach_bearer_token).
[[nodiscard]] std::expected<runtime::rpc::Metadata, GrpcStatus> token_metadata(
    const std::optional<std::string>& token);

// Starts a server-streaming call of `method` with the serialized `request` and the token;
// returns at once.
template <class Item>
[[nodiscard]] AuthorizedStream<Item> start_authorized_stream(
    std::shared_ptr<grpc::Channel> channel, std::string method, grpc::ByteBuffer request,
    const std::optional<std::string>& token) {
  auto metadata = token_metadata(token);
  if (!metadata) return AuthorizedStream<Item>(std::move(metadata.error()));
  return AuthorizedStream<Item>(runtime::rpc::start_server_stream(
      std::move(channel), std::move(method), std::move(request), std::move(*metadata)));
}

// As above with a generated request message.
template <class Item>
[[nodiscard]] AuthorizedStream<Item> start_authorized_stream(
    std::shared_ptr<grpc::Channel> channel, std::string method,
    const google::protobuf::MessageLite& request, const std::optional<std::string>& token) {
  return start_authorized_stream<Item>(std::move(channel), std::move(method),
                                       runtime::rpc::serialize_message(request), token);
}

}  // namespace tavoro::peer
