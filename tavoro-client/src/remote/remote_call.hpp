// The framing every remote call shares: the call's own failures become ClientError::Status.
#pragma once

#include <expected>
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

template <class Response>
ClientTask<Response> status_as_client_error(
    asio::awaitable<std::expected<Response, peer::GrpcStatus>> call) {
  auto reply = co_await std::move(call);
  if (!reply) co_return std::unexpected(ClientError::status(std::move(reply.error())));
  co_return std::move(*reply);
}

}  // namespace detail

// One unary call of `method` on `db`'s channel with its token; the request is serialized now.
// Result: the reply, or ClientError::Status with the status that failed the call.
template <class Response>
[[nodiscard]] ClientTask<Response> remote_unary_call(const RemoteDb& db, std::string_view method,
                                                     const google::protobuf::MessageLite& request) {
  return detail::status_as_client_error<Response>(peer::authorized_unary_call<Response>(
      db.channel(), std::string(method), request, db.token()));
}

// Starts the server-streaming call `method` on `db`'s channel with its token; returns at once.
template <class Item>
[[nodiscard]] peer::AuthorizedStream<Item> remote_stream(
    const RemoteDb& db, std::string_view method, const google::protobuf::MessageLite& request) {
  return peer::start_authorized_stream<Item>(db.channel(), std::string(method), request,
                                             db.token());
}

}  // namespace tavoro::client
