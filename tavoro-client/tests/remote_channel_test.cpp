/*
 * Checks which combinations of endpoint, TLS settings and token flag connect_remote_channel
 * accepts. Rejected ones run through a table, each outcome flattened by connect_failure to a kind
 * number and text. Accepted ones are proved by a real stats call whose bearer token must reach the
 * server.
 */
#include <gtest/gtest.h>

#include <string>

#include "remote_fixture.hpp"

namespace tavoro::client {
namespace {

// The failure of a connect that must fail: its kind and text.
std::string connect_failure(const std::string& endpoint, bool tls, bool token) {
  std::optional<peer::ChannelTlsSettings> settings;
  // The single TLS case is expected to fail on its Unix socket, so these settings only need to be
  // present, not usable.
  if (tls) settings = peer::client_tls_config({"not a certificate", std::nullopt});
  auto channel = run(connect_remote_channel(endpoint, settings, token));
  // No expected failure reads "connected", so an unexpected success shows as a mismatch, and
  // error() is not called on a result that holds a channel.
  if (channel) return "connected";
  return std::to_string(static_cast<int>(channel.error().kind())) + " " +
         display_client_error(channel.error());
}

TEST(ConnectRemoteChannel, Failures) {
  int refused = 0;
  {
    // The server lives only for this block: its port is noted, then closed, so a later connect to
    // it is refused.
    testing::ScriptedServer gone;
    refused = gone.port();
  }
  struct Case {
    std::string endpoint;
    bool tls;
    bool token;
    std::string failure;  // ClientError kind number and text
  };
  const Case cases[] = {
      {" http://127.0.0.1:1", false, false, "6 bad endpoint: invalid URI"},
      {"unix:/tmp/none.sock", true, false, "3 cannot apply TLS config for unix domain socket"},
      {"http://10.1.2.3:4334", false, true,
       "6 a bearer token requires TLS or a local endpoint: http://10.1.2.3:4334"},
      {"http://127.0.0.1:" + std::to_string(refused), false, false, "3 transport error"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(connect_failure(c.endpoint, c.tls, c.token), c.failure) << c.endpoint;
}

TEST(ConnectRemoteChannel, TokenOverLoopbackAndUnixSockets) {
  testing::ServerOptions unix_options;
  unix_options.unix_socket = true;
  for (auto options : {testing::ServerOptions{}, unix_options}) {
    testing::TestPeerServer server(options);
    // Zero bytes decode as a reply with all counts zero, which is enough for the call to succeed.
    server.stats({{testing::send_bytes("")}});
    auto channel = run(connect_remote_channel(server.endpoint(), std::nullopt, true));
    ASSERT_TRUE(channel) << server.endpoint();
    const auto client = new_remote_client(*channel, "db", "tok");
    ASSERT_TRUE(run(client->remote_db()->stats(ViewSelector::current())));
    EXPECT_EQ(server.calls().back().authorization, "Bearer tok");
  }
}

}  // namespace
}  // namespace tavoro::client
