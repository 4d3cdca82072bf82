/*
 * Runs connect_transactor and the client made by transactor_client against scripted local servers
 * and listeners. A case builds its settings with config_with, drives the connect to its end with
 * run, and then either compares the error or makes calls over the channel. Replies must be queued
 * with script, under the method's path, before the call that consumes them; what reached the
 * server is read back from calls(). A token is given twice, in the config, where it is weighed
 * against the endpoint, and to transactor_client, whose calls carry it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "channel_fixture.hpp"
#include "tavoro/peer/transactor_channel.hpp"
#include "tavoro/protocol/requests.hpp"

namespace tavoro::peer {
namespace {

using namespace std::chrono_literals;
using testing::finish;
using testing::hold;
using testing::ScriptedServer;
using testing::send_bytes;

// Full gRPC method paths, in the form /package.Service/Method. They choose which method a script
// answers and are compared with the method a server recorded.
constexpr const char* kTransact = "/tavoro.v1.Transactor/Transact";
constexpr const char* kSync = "/tavoro.v1.Transactor/Sync";
constexpr const char* kSubscribe = "/tavoro.v1.Transactor/Subscribe";

PeerConfig config_with(std::optional<TlsOptions> tls = std::nullopt,
                       std::optional<std::string> token = std::nullopt) {
  PeerConfig config;
  if (tls) config.tls = client_tls_config(*tls);
  config.token = std::move(token);
  return config;
}

TlsOptions trusting(const testing::TestCertificates& set,
                    std::optional<std::string> domain = std::nullopt) {
  return TlsOptions{set.ca_pem, std::move(domain)};
}

// The error text of a connect that must fail, or "connected".
std::string connect_text(const std::string& endpoint, const PeerConfig& config,
                         std::chrono::steady_clock::duration timeout = kConnectTimeout) {
  // The channel does not outlive this function, so a test that wants to make calls runs
  // connect_transactor itself.
  auto channel = run(connect_transactor(endpoint, config, timeout));
  return channel ? "connected" : channel.error().message();
}

// The expected text tells the grounds for refusal apart: an endpoint that does not parse, TLS on a
// unix path, a token that would travel in the clear, and TLS with nothing to verify against. Only
// the last is reported as a bare transport error.
TEST(ConnectTransactor, RefusesBeforeAnyNetworkActivity) {
  struct Case {
    std::string endpoint;
    PeerConfig config;
    std::string text;
  };
  // One text serves a space in the host, a missing scheme, an unclosed bracket and a byte outside
  // ASCII; it does not quote the endpoint.
  const auto bad_endpoint = "protocol error: bad endpoint: invalid URI";
  const Case cases[] = {
      {"http://tx example:4334", config_with(), bad_endpoint},
      {"127.0.0.1:4334", config_with(), bad_endpoint},
      {"http://[::1:4334", config_with(), bad_endpoint},
      {"http://tx\xff:1", config_with(), bad_endpoint},
      {"unix:/run/none.sock", config_with(trusting(certificates())),
       "cannot apply TLS config for unix domain socket"},
      {"http://tx.example:4334", config_with(std::nullopt, "tok"),
       "protocol error: a bearer token requires TLS or a local endpoint: http://tx.example:4334"},
      {"http://10.0.0.1:4334", config_with(std::nullopt, ""),
       "protocol error: a bearer token requires TLS or a local endpoint: http://10.0.0.1:4334"},
      // No CA, or an empty one: nothing could be verified, and an empty root list must never
      // reach the TLS stack (which would fall back to built-in roots).
      {"https://127.0.0.1:1", config_with(TlsOptions{}), "transport error"},
      {"https://127.0.0.1:1", config_with(TlsOptions{std::string(), "tx.test"}), "transport error"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(connect_text(c.endpoint, c.config), c.text) << c.endpoint;
}

TEST(ConnectTransactor, UnixSocketWithTlsNeverOpensTheSocket) {
  // Characters that a URI would read as escapes, queries or fragments stay part of the path.
  UnixListener listener("s %41?x#y.sock");
  EXPECT_EQ(connect_text("unix:" + listener.path(), config_with(trusting(certificates()))),
            "cannot apply TLS config for unix domain socket");
  // This has to be checked before the second connect, which leaves a connection pending on the
  // same listener.
  EXPECT_FALSE(listener.pending());
  // The same listener without TLS is reached (and never answers).
  EXPECT_EQ(connect_text("unix://" + listener.path(), config_with(), 200ms), "transport error");
  // Shows that the listener does notice a connect, which gives the earlier negative check its
  // meaning, and that the path with its special characters arrived literally.
  EXPECT_TRUE(listener.pending());
}

// Refusal, timeout and an unusable socket path must look the same to the caller: kind Transport
// and the same short text.
TEST(ConnectTransactor, ConnectFailures) {
  // Declared outside the loop so that its port stays taken while the cases run; the two that use
  // it must run out of their 200 ms.
  SilentListener silent;
  struct Case {
    std::string endpoint;
    std::chrono::steady_clock::duration timeout;
  };
  const Case cases[] = {
      {http_endpoint(refused_port()), kConnectTimeout},  // fails at once, long before the limit
      {http_endpoint(silent.port()), 200ms},             // the limit passes
      {"https://127.0.0.1:" + std::to_string(silent.port()), 200ms},
      {"unix:", kConnectTimeout},  // the bare prefix names an empty path
      {"unix:/nonexistent/tavoro/tx.sock", kConnectTimeout},
  };
  for (const auto& c : cases) {
    // The https case needs a CA here. Without one it would fail with the same text before touching
    // the listener, and the timeout would go untested.
    const bool tls = c.endpoint.starts_with("https");
    const auto config = tls ? config_with(trusting(certificates())) : config_with();
    auto channel = run(connect_transactor(c.endpoint, config, c.timeout));
    // ASSERT leaves the test when a connect succeeds, so error() is read only from a failed
    // result.
    ASSERT_FALSE(channel) << c.endpoint;
    EXPECT_EQ(channel.error().kind(), PeerError::Kind::Transport);
    EXPECT_EQ(channel.error().message(), "transport error");
  }
}

// A Sync call on a fresh client, as a probe of a connected channel; the reply's basis.
std::uint64_t probe_sync(ScriptedServer& server, const std::shared_ptr<grpc::Channel>& channel,
                         std::optional<std::string> token) {
  v1::SyncResponse reply;
  // Any nonzero basis would do: a failed call returns 0 below, so the caller's comparison with 42
  // fails as well.
  reply.set_basis_t(42);
  server.script(kSync, {{send_bytes(reply.SerializeAsString())}});
  const auto client = transactor_client(channel, std::move(token));
  auto result = run(client.sync(protocol::make_sync_request("db")));
  EXPECT_TRUE(result) << (result ? "" : display_status(result.error()));
  return result ? result->basis_t() : 0;
}

// Loopback by address, loopback by name and both unix prefixes count as local, so a token is
// accepted there without TLS.
TEST(ConnectTransactor, PlainChannelsAndTokens) {
  ScriptedServer tcp;
  testing::ServerOptions unix_options;
  unix_options.unix_socket = true;
  ScriptedServer unix_socket(unix_options);
  struct Case {
    // Borrowed pointer; the servers are declared before the cases and outlive them.
    ScriptedServer* server;
    std::string endpoint;
    std::optional<std::string> token;
  };
  const Case cases[] = {
      {&tcp, http_endpoint(tcp.port()), std::nullopt},
      {&tcp, http_endpoint(tcp.port()), "tok-1"},  // loopback: a token may travel in the clear
      {&tcp, http_endpoint(tcp.port(), "localhost"), "tok-2"},
      {&unix_socket, "unix://" + unix_socket.socket_path(), "tok-3"},
      {&unix_socket, "unix:" + unix_socket.socket_path(), std::nullopt},
  };
  for (const auto& c : cases) {
    auto channel = run(connect_transactor(c.endpoint, config_with(std::nullopt, c.token)));
    // The streamed part is evaluated only when the assertion fails, so error() is not touched on a
    // connected channel.
    ASSERT_TRUE(channel) << c.endpoint << ": " << channel.error().message();
    EXPECT_EQ(probe_sync(*c.server, *channel, c.token), 42U);
    // The probe has run to its end, so the last recorded call is the one this case made.
    const auto recorded = c.server->calls().back();
    EXPECT_EQ(recorded.method, kSync);
    EXPECT_EQ(recorded.request, protocol::make_sync_request("db").SerializeAsString());
    if (c.token) {
      EXPECT_EQ(recorded.authorization, "Bearer " + *c.token);
    } else {
      // Without a token the header must be missing altogether, not present with an empty value.
      EXPECT_FALSE(recorded.authorization);
    }
  }
}

TEST(ConnectTransactor, Tls) {
  ScriptedServer server(tls_server_options());
  const auto at = [&](const char* host) {
    return "https://" + std::string(host) + ":" + std::to_string(server.port());
  };
  struct Case {
    std::string endpoint;
    PeerConfig config;
    bool connects;
  };
  const Case cases[] = {
      {at("127.0.0.1"), config_with(trusting(certificates())), true},
      {at("localhost"), config_with(trusting(certificates())), true},
      {at("127.0.0.1"), config_with(trusting(certificates(), "tx.test")), true},
      // Over TLS a token may go to any host.
      {at("127.0.0.1"), config_with(trusting(certificates(), "tx.test"), "tok"), true},
      {at("127.0.0.1"), config_with(trusting(certificates(), "other.test")), false},
      {at("127.0.0.1"), config_with(trusting(other_certificates())), false},
      {at("127.0.0.1"), config_with(TlsOptions{"not a certificate", std::nullopt}), false},
      {at("127.0.0.1"),
       config_with(TlsOptions{"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
                              std::nullopt}),
       false},
      {at("127.0.0.1"), config_with(TlsOptions{}), false},
      {http_endpoint(server.port()), config_with(), false},  // plaintext to a TLS server
  };
  for (const auto& c : cases) {
    auto channel = run(connect_transactor(c.endpoint, c.config, 5s));
    // Past this line a missing channel is the expected outcome, so the branch below only checks
    // its text and moves on.
    ASSERT_EQ(channel.has_value(), c.connects) << c.endpoint;
    if (!channel) {
      EXPECT_EQ(channel.error().message(), "transport error");
      continue;
    }
    EXPECT_EQ(probe_sync(server, *channel, c.config.token), 42U);
  }
}

// A token with a byte outside printable ASCII does not stop the connect or the making of the
// client; each call then fails locally with a status.
TEST(TransactorClient, TokensThatCannotBeSentFailEveryCall) {
  ScriptedServer server;
  // A Sync that slipped through would find this script, be recorded, and fail the check for no
  // calls at the end.
  server.script(kSync, {{finish()}});
  // Two literals are split because a hex escape takes as many hex digits as follow, and the c of
  // "cret" is one. The NUL case passes its length, 2 + 1 + 4 = 7, since a plain C string would end
  // at the NUL.
  const std::string tokens[] = {"se\tcret",
                                "se\ncret",
                                "se\x7f"
                                "cret",
                                "se\xc8"
                                "cret",
                                std::string("se\0cret", 7),
                                "secr\xc3\xa9t"};
  for (const auto& token : tokens) {
    ::testing::internal::CaptureStderr();
    auto channel =
        run(connect_transactor(http_endpoint(server.port()), config_with(std::nullopt, token)));
    ASSERT_TRUE(channel);  // the connect itself sends no token
    const auto client = transactor_client(*channel, token);
    auto sync = run(client.sync(protocol::make_sync_request("db")));
    auto transact = run(client.transact(protocol::make_transact_request("db", "")));
    // Subscribing returns a stream rather than a result, so the refusal shows at the first next().
    auto stream = client.subscribe(protocol::make_subscribe_request("db", 0));
    auto item = run(stream.next());
    // Ends the capture started at the top of the loop; only one can be active at a time, so this
    // must happen before the next token.
    const std::string printed = ::testing::internal::GetCapturedStderr();
    // 13 is gRPC's INTERNAL status. It comes from the client here, as the server sees no call, and
    // the message leaves the token out.
    const GrpcStatus refused{13, "token is not valid metadata"};
    ASSERT_FALSE(sync);
    EXPECT_EQ(sync.error(), refused);
    ASSERT_FALSE(transact);
    EXPECT_EQ(transact.error(), refused);
    ASSERT_FALSE(item);
    EXPECT_EQ(item.error(), refused);
    EXPECT_EQ(printed.find("cret"), std::string::npos) << printed;
  }
  EXPECT_TRUE(server.calls().empty());
}

TEST(TransactorClient, RepliesOfAnySizeAndStreams) {
  ScriptedServer server;
  auto channel = run(connect_transactor(http_endpoint(server.port()), config_with()));
  ASSERT_TRUE(channel);
  const auto client = transactor_client(*channel, std::nullopt);

  // Over grpc++'s default receive limit of 4 MiB.
  v1::TransactResponse big;
  big.set_basis_t(7);
  big.set_tx_data(std::string(5 << 20, 'x'));
  // The two scripts serve two calls in order. The reply of 5 << 20 = 5,242,880 bytes exceeds 4 MiB
  // (4,194,304); the second, a lone 0xff, is a varint whose continuation bit promises a byte that
  // never comes, so it cannot decode.
  server.script(kTransact, {{send_bytes(big.SerializeAsString())}, {send_bytes("\xff")}});
  auto reply = run(client.transact(protocol::make_transact_request("db", "")));
  ASSERT_TRUE(reply) << display_status(reply.error());
  EXPECT_EQ(reply->tx_data().size(), std::size_t{5} << 20);
  auto garbled = run(client.transact(protocol::make_transact_request("db", "")));
  ASSERT_FALSE(garbled);
  EXPECT_EQ(garbled.error(), (GrpcStatus{13, "reply message does not decode"}));

  v1::SubscribeItem handshake;
  handshake.mutable_handshake()->set_basis_t(3);
  handshake.mutable_handshake()->set_schema(std::string(5 << 20, 's'));
  v1::SubscribeItem heartbeat;
  heartbeat.mutable_heartbeat()->set_basis_t(3);
  // The empty message in the middle is valid protobuf and must arrive as an item with no member
  // set, not be taken for the end. The second script holds the call open, so it can end only from
  // the client's side.
  server.script(kSubscribe, {{send_bytes(handshake.SerializeAsString()), send_bytes(""),
                              send_bytes(heartbeat.SerializeAsString()), finish()},
                             {send_bytes("\xff"), hold()}});
  auto stream = client.subscribe(protocol::make_subscribe_request("db", 0));
  auto first = run(stream.next());
  // next() has two layers: the outer result fails on an error, and the inner optional is empty
  // once the stream has ended normally.
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->handshake().schema().size(), std::size_t{5} << 20);
  auto empty = run(stream.next());
  ASSERT_TRUE(empty && *empty);
  EXPECT_EQ((*empty)->item_case(), v1::SubscribeItem::ITEM_NOT_SET);
  auto third = run(stream.next());
  ASSERT_TRUE(third && *third);
  EXPECT_EQ((*third)->heartbeat().basis_t(), 3U);
  auto end = run(stream.next());
  ASSERT_TRUE(end);
  // The outer result succeeded and the inner one is empty: a normal end.
  EXPECT_FALSE(*end);

  // An item that does not decode ends the stream and cancels the call.
  auto broken = client.subscribe(protocol::make_subscribe_request("db", 0));
  auto bad = run(broken.next());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), (GrpcStatus{13, "reply message does not decode"}));
  // The cancellation reaches the server some time after next() has returned, so the test waits for
  // it instead of looking once.
  EXPECT_TRUE(server.wait_for([](const auto& calls) { return calls.back().cancelled; }));
  // This tests the outer result: a further next() fails again and does not report a normal end.
  EXPECT_FALSE(run(broken.next()));
}

}  // namespace
}  // namespace tavoro::peer
