/*
 * Opens a gRPC channel in two stages. First a plan is made from the endpoint text and the
 * settings, with every refusal that needs no network; then the channel is built from that plan and
 * awaited until it is ready or the timeout ends. A caller therefore gets either a connected
 * channel or an error, not a channel still connecting.
 */
#include "tavoro/peer/channel.hpp"

#include <utility>

#include <grpcpp/security/credentials.h>

#include "tavoro/peer/bearer_token.hpp"
#include "tavoro/peer/endpoint.hpp"

namespace tavoro::peer {
namespace {

using ChannelResult = std::expected<std::shared_ptr<grpc::Channel>, ChannelError>;

std::unexpected<ChannelError> transport_failure(TransportError error) {
  return std::unexpected(ChannelError{ChannelError::Kind::Transport, error});
}

// The TLS credentials for `tls`, or none when they would trust nothing. grpc++ takes empty root
// certificates as "use the bundled roots", which must never happen: only the given CA is trusted.
std::optional<std::shared_ptr<grpc::ChannelCredentials>> tls_credentials(
    const ChannelTlsSettings& tls) {
  if (!tls.ca_pem() || tls.ca_pem()->empty()) return std::nullopt;
  grpc::SslCredentialsOptions options;
  options.pem_root_certs = *tls.ca_pem();
  return grpc::SslCredentials(options);
}

// Everything that can be decided without the network: the target, its credentials and options.
struct ChannelPlan {
  std::string target;
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  runtime::rpc::ChannelOptions options;
};

// The order of the checks decides which error is reported: endpoint syntax, TLS on a Unix socket,
// a token in the clear, then the CA. A remote endpoint with a token and no TLS gives
// TokenNeedsTls.
std::expected<ChannelPlan, ChannelError> plan_channel(std::string endpoint_text,
                                                      const ChannelSettings& settings) {
  auto endpoint = parse_endpoint(std::move(endpoint_text));
  if (!endpoint)
    return std::unexpected(ChannelError{ChannelError::Kind::BadEndpoint, endpoint.error()});
  const bool tls = settings.tls.has_value();
  if (tls && endpoint->kind == Endpoint::Kind::UnixSocket)
    return transport_failure(TransportError::tls_on_unix_socket());
  if (settings.carries_token && !token_may_travel(*endpoint, tls))
    return std::unexpected(ChannelError{ChannelError::Kind::TokenNeedsTls, {}});
  ChannelPlan plan;
  plan.target = std::move(endpoint->target);
  plan.options.max_receive_message_size = settings.max_receive_message_size;
  // Set for Unix sockets only, whose path cannot serve as a host name.
  if (!endpoint->authority_override.empty())
    plan.options.authority = std::move(endpoint->authority_override);
  // A token can reach this branch only for a local endpoint, since the check above refused the
  // others.
  if (!tls) {
    plan.credentials = grpc::InsecureChannelCredentials();
    return plan;
  }
  auto credentials = tls_credentials(*settings.tls);
  if (!credentials) return transport_failure(TransportError::transport());
  plan.credentials = std::move(*credentials);
  // When empty, the name to verify remains the endpoint's host.
  plan.options.tls_server_name = settings.tls->server_name();
  return plan;
}

}  // namespace

asio::awaitable<ChannelResult> open_channel(std::string endpoint, ChannelSettings settings) {
  auto plan = plan_channel(std::move(endpoint), settings);
  if (!plan) co_return std::unexpected(plan.error());
  auto channel = runtime::rpc::make_channel(plan->target, plan->credentials, plan->options);
  auto wait = runtime::rpc::await_channel_ready(channel, settings.connect_timeout);
  auto ready = co_await std::move(wait);
  // The cause of a failed wait is dropped, so a timeout and a refused connection look the same to
  // the caller.
  if (!ready) co_return transport_failure(TransportError::transport());
  co_return channel;
}

}  // namespace tavoro::peer
