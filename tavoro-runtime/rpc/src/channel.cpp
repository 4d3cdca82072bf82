#include <grpcpp/create_channel.h>
#include <grpcpp/support/channel_arguments.h>

#include "tavoro/runtime/forked_child.hpp"
#include "tavoro/runtime/rpc/channel.hpp"

namespace tavoro::runtime::rpc {

std::shared_ptr<grpc::Channel> make_channel(
    const std::string& target, const std::shared_ptr<grpc::ChannelCredentials>& credentials,
    const ChannelOptions& options) {
  // gRPC runs threads of its own from its first channel on.
  note_threads_starting();
  grpc::ChannelArguments args;
  // A pool of its own: otherwise channels to the same target share subchannels, and a channel
  // made to retry a failed server would reuse the connection state of the old one.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // Proxy variables in the environment must not redirect our connections.
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  // Retrying is the callers' decision (failover, reconnects), never the stack's.
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  // No keep-alive pings: grpc++ sends none unless a keep-alive time is set, and none is.
  args.SetMaxReceiveMessageSize(options.max_receive_message_size);
  if (options.tls_server_name) args.SetSslTargetNameOverride(*options.tls_server_name);
  if (options.authority) args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, *options.authority);
  return grpc::CreateCustomChannel(target, credentials, args);
}

}  // namespace tavoro::runtime::rpc
