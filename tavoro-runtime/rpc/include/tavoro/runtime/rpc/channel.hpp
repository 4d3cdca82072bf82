// Making gRPC channels and waiting for them to connect.
//
// Channels are expensive (a connection each) and must outlive every call on them: keep them
// long-lived and share them. The calls hold a reference to their channel and release it on the
// runtime's executor, because grpc++ ends the process when the last reference to a channel is
// dropped inside one of its own callbacks.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <grpcpp/channel.h>
#include <grpcpp/security/credentials.h>
#include <asio/awaitable.hpp>

namespace tavoro::runtime::rpc {

// grpc++'s own receive limit for a message.
inline constexpr int kDefaultMaxReceiveMessageSize = 4 * 1024 * 1024;
// No receive limit at all.
inline constexpr int kUnlimitedMessageSize = -1;

struct ChannelOptions {
  // Largest message the channel accepts, in bytes, or kUnlimitedMessageSize. A larger reply fails
  // its call (reported as code 11, see call.hpp).
  int max_receive_message_size = kDefaultMaxReceiveMessageSize;
  // The server name that TLS verifies and sends, instead of the target's host.
  std::optional<std::string> tls_server_name;
  // The authority that requests carry, instead of the one derived from the target (a Unix socket
  // target has no host to derive it from).
  std::optional<std::string> authority;
};

// A channel to `target` (a gRPC target text: "host:port", "ipv4:...", "unix:/path", ...) with
// `credentials` (insecure or TLS). The channel connects lazily, on the first call or wait. It
// has a connection pool of its own (never shares a connection with another channel), ignores the
// proxy settings in the environment, never retries a call and sends no keep-alive pings.
// Cannot fail: a target that does not resolve fails the calls and waits on the channel.
[[nodiscard]] std::shared_ptr<grpc::Channel> make_channel(
    const std::string& target, const std::shared_ptr<grpc::ChannelCredentials>& credentials,
    const ChannelOptions& options = {});

// How long a channel is given to connect by default.
inline constexpr std::chrono::steady_clock::duration kDefaultConnectTimeout =
    std::chrono::seconds(10);

// Why a channel did not become ready.
enum class ChannelWaitFailure {
  Unavailable,  // the connection attempt failed (refused, unreachable, TLS handshake failed, ...)
  TimedOut,     // still connecting when the timeout passed
  Cancelled,    // the awaiting operation was cancelled
};

// Starts the channel connecting if it is idle and waits until it is ready: success once it is
// ready; Unavailable as soon as an attempt fails (a refused port fails within milliseconds) or the
// channel is shut down; TimedOut when `timeout` passes first. Blocks no thread. Cancelling the
// awaiting operation resumes it at once with Cancelled; the wait registered with gRPC then lapses
// on its own, by the timeout at the latest, without holding anything of the caller's but a
// reference to the channel.
[[nodiscard]] asio::awaitable<std::expected<void, ChannelWaitFailure>> await_channel_ready(
    std::shared_ptr<grpc::Channel> channel,
    std::chrono::steady_clock::duration timeout = kDefaultConnectTimeout);

}  // namespace tavoro::runtime::rpc
