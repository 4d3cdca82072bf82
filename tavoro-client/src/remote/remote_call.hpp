// The framing every remote call shares: wait for the channel, attach the token, make the call;
// the call's own failures become ClientError::Status.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "tavoro/client/client_task.hpp"
#include "tavoro/client/remote/remote_client.hpp"
#include "tavoro/peer/authorized_call.hpp"

namespace tavoro::client {

// The service every remote call goes to.
inline constexpr std::string_view kPeerServerTransact = "/tavoro.v1.PeerServer/Transact";
inline constexpr std::string_view kPeerServerPull = "/tavoro.v1.PeerServer/Pull";
inline constexpr std::string_view kPeerServerDbStats = "/tavoro.v1.PeerServer/DbStats";
inline constexpr std::string_view kPeerServerQuery = "/tavoro.v1.PeerServer/Query";
inline constexpr std::string_view kPeerServerDatoms = "/tavoro.v1.PeerServer/Datoms";

namespace detail {

// Waits until `channel` takes requests, connecting it if it is idle; at once on a ready channel.
// A channel that fails to connect, or is still connecting after the connect timeout, gives status
// 2 "Service was not ready: <why>"; a cancelled wait gives status 1.
[[nodiscard]] asio::awaitable<std::expected<void, peer::GrpcStatus>> await_remote_ready(
    std::shared_ptr<grpc::Channel> channel);

template <class Response>
ClientTask<Response> ready_unary_call(std::shared_ptr<grpc::Channel> channel, std::string method,
                                      grpc::ByteBuffer request, std::optional<std::string> token) {
  auto waiting = await_remote_ready(channel);
  auto ready = co_await std::move(waiting);
  if (!ready) co_return std::unexpected(ClientError::status(std::move(ready.error())));
  auto call = peer::authorized_unary_call<Response>(std::move(channel), std::move(method),
                                                    std::move(request), std::move(token));
  auto reply = co_await std::move(call);
  if (!reply) co_return std::unexpected(ClientError::status(std::move(reply.error())));
  co_return std::move(*reply);
}

template <class Item>
asio::awaitable<peer::AuthorizedStream<Item>> ready_stream(std::shared_ptr<grpc::Channel> channel,
                                                           std::string method,
                                                           grpc::ByteBuffer request,
                                                           std::optional<std::string> token) {
  auto waiting = await_remote_ready(channel);
  auto ready = co_await std::move(waiting);
  if (!ready) co_return peer::AuthorizedStream<Item>(std::move(ready.error()));
  co_return peer::start_authorized_stream<Item>(std::move(channel), std::move(method),
                                                std::move(request), token);
}

}  // namespace detail

// One unary call of `method` on `db`'s channel with its token; the request is serialized now.
// The call waits for the channel to take requests, then attaches the token, then sends.
// Result: the reply, or ClientError::Status with the status that failed the call.
template <class Response>
[[nodiscard]] ClientTask<Response> remote_unary_call(const RemoteDb& db, std::string_view method,
                                                     const google::protobuf::MessageLite& request) {
  return detail::ready_unary_call<Response>(db.channel(), std::string(method),
                                            runtime::rpc::serialize_message(request), db.token());
}

// The server-streaming call `method` on `db`'s channel with its token, started once the channel
// takes requests; the request is serialized now. A channel that is not ready, or a token that
// cannot be sent, gives a stream whose every step is that status.
template <class Item>
[[nodiscard]] asio::awaitable<peer::AuthorizedStream<Item>> remote_stream(
    const RemoteDb& db, std::string_view method, const google::protobuf::MessageLite& request) {
  return detail::ready_stream<Item>(db.channel(), std::string(method),
                                    runtime::rpc::serialize_message(request), db.token());
}

}  // namespace tavoro::client
