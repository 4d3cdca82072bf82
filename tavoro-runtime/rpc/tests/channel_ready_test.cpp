#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "bridge_test_support.hpp"
#include "tavoro/runtime/task.hpp"
#include "test_certificates.hpp"

namespace tavoro::runtime::rpc {
namespace {

using namespace std::chrono_literals;

// A TCP socket on a loopback port of the system's choice; listening or merely bound (then a
// connection to it is refused).
class LoopbackSocket {
 public:
  explicit LoopbackSocket(bool listening) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
    if (listening) {
      EXPECT_EQ(::listen(fd_, 8), 0);
    }
  }
  ~LoopbackSocket() { ::close(fd_); }

  [[nodiscard]] std::string target() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  int port_ = 0;
};

std::shared_ptr<grpc::Channel> channel_to(const std::string& target) {
  return make_channel(target, grpc::InsecureChannelCredentials());
}

TEST(ChannelReady, ReadyServerConnects) {
  testing::ScriptedServer tcp;
  testing::ScriptedServer unix_socket({.unix_socket = true, .tls = {}});
  for (const auto* server : {&tcp, &unix_socket}) {
    auto ready = run(await_channel_ready(channel_to(server->target())));
    EXPECT_TRUE(ready.has_value()) << server->target();
  }
}

TEST(ChannelReady, TlsConnectsOnlyWithTheRightAuthority) {
  const testing::TestCertificates local = testing::make_test_certificates();
  const testing::TestCertificates named = testing::make_test_certificates({"tx.example"});
  const testing::TestCertificates stranger = testing::make_test_certificates();
  testing::ScriptedServer server(
      {.unix_socket = false,
       .tls = testing::ServerTls{local.server_cert_pem, local.server_key_pem}});
  testing::ScriptedServer renamed(
      {.unix_socket = false,
       .tls = testing::ServerTls{named.server_cert_pem, named.server_key_pem}});
  const auto tls = [](const std::string& ca) {
    grpc::SslCredentialsOptions options;
    options.pem_root_certs = ca;
    return grpc::SslCredentials(options);
  };
  const struct {
    const char* name;
    std::string target;
    std::string ca;
    std::optional<std::string> server_name;
    bool ready;
  } cases[] = {
      {"right authority", server.target(), local.ca_pem, std::nullopt, true},
      {"another authority", server.target(), stranger.ca_pem, std::nullopt, false},
      {"server name override", renamed.target(), named.ca_pem, "tx.example", true},
      {"name the certificate lacks", renamed.target(), named.ca_pem, std::nullopt, false},
  };
  for (const auto& c : cases) {
    ChannelOptions options;
    options.tls_server_name = c.server_name;
    auto ready = run(await_channel_ready(make_channel(c.target, tls(c.ca), options)));
    EXPECT_EQ(ready.has_value(), c.ready) << c.name;
    if (!c.ready && !ready) {
      EXPECT_EQ(ready.error(), ChannelWaitFailure::Unavailable) << c.name;
    }
  }
}

TEST(ChannelReady, RefusedPortFailsWithoutWaitingForTheTimeout) {
  LoopbackSocket bound(/*listening=*/false);
  // The default ten seconds: a refused connection must fail on its own, not by the timeout.
  auto ready = run(await_channel_ready(channel_to(bound.target())));
  ASSERT_FALSE(ready.has_value());
  EXPECT_EQ(ready.error(), ChannelWaitFailure::Unavailable);
}

TEST(ChannelReady, SilentListenerTimesOut) {
  LoopbackSocket silent(/*listening=*/true);
  auto ready = run(await_channel_ready(channel_to(silent.target()), 50ms));
  ASSERT_FALSE(ready.has_value());
  EXPECT_EQ(ready.error(), ChannelWaitFailure::TimedOut);
}

TEST(ChannelReady, AbortedWaitEndsAtOnce) {
  LoopbackSocket silent(/*listening=*/true);
  auto outcome = std::make_shared<std::optional<ChannelWaitFailure>>();
  auto channel = channel_to(silent.target());
  TaskHandle task = spawn(
      [](std::shared_ptr<grpc::Channel> to,
         std::shared_ptr<std::optional<ChannelWaitFailure>> failure) -> asio::awaitable<void> {
        auto ready = co_await await_channel_ready(to, std::chrono::hours(1));
        if (!ready) *failure = ready.error();
      }(channel, outcome));
  // The wait starts the channel connecting just before it registers with gRPC.
  while (channel->GetState(false) == GRPC_CHANNEL_IDLE)
    std::this_thread::sleep_for(1ms);
  task.abort();
  run(task.join());
  if (outcome->has_value()) {
    EXPECT_EQ(**outcome, ChannelWaitFailure::Cancelled);
  }
}

// A wait that a cancellation ended leaves gRPC's own wait to lapse at its deadline. By then a
// task on its own thread has ended and taken its context with it: the lapse must not go there.
TEST(ChannelReady, AWaitLapsingAfterItsAbortedTaskEndedIsDropped) {
  LoopbackSocket silent(/*listening=*/true);
  auto channel = channel_to(silent.target());
  {
    TaskHandle task =
        spawn_on_own_thread([](std::shared_ptr<grpc::Channel> to) -> asio::awaitable<void> {
          auto ready = co_await await_channel_ready(to, 100ms);
          (void)ready;
        }(channel));
    while (channel->GetState(false) == GRPC_CHANNEL_IDLE)
      std::this_thread::sleep_for(1ms);
    // Long enough for the wait to move on to the connecting state and register again.
    std::this_thread::sleep_for(20ms);
    task.abort();
    run(task.join());
  }
  std::this_thread::sleep_for(300ms);
  // The watcher goes on serving waits.
  auto ready = run(await_channel_ready(channel_to(silent.target()), 50ms));
  ASSERT_FALSE(ready.has_value());
  EXPECT_EQ(ready.error(), ChannelWaitFailure::TimedOut);
}

}  // namespace
}  // namespace tavoro::runtime::rpc
