#include "remote/remote_call.hpp"

#include <string>
#include <utility>

#include "tavoro/runtime/rpc/channel.hpp"

namespace tavoro::client::detail {
namespace {

// What the channel reports when it does not become ready.
std::string channel_failure_text(runtime::rpc::ChannelWaitFailure failure) {
  switch (failure) {
    case runtime::rpc::ChannelWaitFailure::Unavailable:
      return "connection failed";
    case runtime::rpc::ChannelWaitFailure::TimedOut:
      return "connection timed out";
    case runtime::rpc::ChannelWaitFailure::Cancelled:
      break;
  }
  return "cancelled";
}

}  // namespace

asio::awaitable<std::expected<void, peer::GrpcStatus>> await_remote_ready(
    std::shared_ptr<grpc::Channel> channel) {
  // A ready channel needs no wait (and no further coroutine): the common case of every call.
  if (channel->GetState(/*try_to_connect=*/false) == GRPC_CHANNEL_READY)
    co_return std::expected<void, peer::GrpcStatus>();
  auto waiting = runtime::rpc::await_channel_ready(std::move(channel));
  auto ready = co_await std::move(waiting);
  if (ready) co_return std::expected<void, peer::GrpcStatus>();
  if (ready.error() == runtime::rpc::ChannelWaitFailure::Cancelled)
    co_return std::unexpected(peer::GrpcStatus{peer::kStatusCancelled, "Cancelled"});
  co_return std::unexpected(peer::GrpcStatus{
      peer::kStatusUnknown, "Service was not ready: " + channel_failure_text(ready.error())});
}

}  // namespace tavoro::client::detail
