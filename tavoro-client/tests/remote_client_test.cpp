/*
 * Tests the remote client and its database backend against a scripted gRPC server, or against a
 * port where nothing listens. Requests are compared byte for byte with protobuf encodings built by
 * hand, so a changed field number or an extra field fails the test. Replies are scripted before
 * each call and cover good values, broken framing and payloads of the wrong shape; the resulting
 * value or error is then checked. The remaining tests fix when a connection is attempted and which
 * failure is reported first.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "remote_fixture.hpp"
#include "tavoro/core/wire_codec.hpp"
#include "tavoro/runtime/rpc/channel.hpp"
#include "tavoro/v1/transactor.pb.h"

namespace tavoro::client {
namespace {

using testing::finish;
using testing::send_bytes;
using testing::send_reply;

// Base-128 encoding, lowest seven bits first, with the high bit set on every byte but the last.
// 300 gives 0xAC 0x02: its low bits 0x2C with the high bit set, then 300 >> 7 = 2.
std::string varint(std::uint64_t n) {
  std::string out;
  while (n >= 0x80) {
    out.push_back(static_cast<char>((n & 0x7f) | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<char>(n));
  return out;
}

// A length-delimited field.
std::string field(int number, const std::string& bytes) {
  // The tag is written as one byte, so the field number must stay at 15 or below; 16 << 3 would
  // already set the varint continuation bit. field(1, "db") gives 0A 02 64 62.
  return static_cast<char>(number << 3 | 2) + varint(bytes.size()) + bytes;
}

// Wire type 0 adds nothing to the shifted number: varint_field(2, 7) gives 10 07. A zero is
// written out too, unlike a plain proto3 field, which is left out when zero.
std::string varint_field(int number, std::uint64_t n) {
  return static_cast<char>(number << 3) + varint(n);
}

// Arguments follow the order of the DbStats initializers in the tests; four different numbers
// expose swapped fields.
v1::DbStatsResponse counts(std::uint64_t basis_t, std::uint64_t datoms, std::uint64_t entities,
                           std::uint64_t attributes) {
  v1::DbStatsResponse reply;
  reply.set_basis_t(basis_t);
  reply.set_datom_count(datoms);
  reply.set_entity_count(entities);
  reply.set_attribute_count(attributes);
  return reply;
}

TEST(RemoteDb, ViewsOnTheWire) {
  RemoteFixture fixture;
  // Set once, this script answers the call of each case in the loop below.
  fixture.server.stats({{send_reply(counts(1, 2, 3, 4))}});
  const std::string name = field(1, "db");
  struct Case {
    ViewSelector view;
    std::string view_bytes;
  };
  // The history case carries 5 but is sent as 1, so its number does not reach the wire. Instant -1
  // travels as its 64-bit two's complement, a ten-byte varint.
  const Case cases[] = {
      {ViewSelector::current(), name},
      {ViewSelector::as_of(0), name + varint_field(2, 0)},  // differs from current
      {ViewSelector::as_of(7), name + varint_field(2, 7)},
      {ViewSelector::since(9), name + varint_field(3, 9)},
      {ViewSelector{ViewSelector::Kind::History, 5}, name + varint_field(4, 1)},
      {ViewSelector::as_of_instant(-1), name + varint_field(5, ~std::uint64_t{0})},
      {ViewSelector::since_instant(1000), name + varint_field(6, 1000)},
  };
  for (const auto& c : cases) {
    auto stats = run(fixture.db().stats(c.view));
    ASSERT_TRUE(stats) << display_client_error(stats.error());
    EXPECT_EQ(*stats, (DbStats{1, 2, 3, 4}));
    // The view is itself a message in field 1 of the request. For as_of(7) its six bytes 0A 02 64
    // 62 10 07 follow the outer prefix 0A 06.
    EXPECT_EQ(fixture.server.calls().back().request, field(1, c.view_bytes))
        << static_cast<int>(c.view.kind);
  }
  EXPECT_EQ(fixture.server.calls().back().method, testing::kPeerDbStatsMethod);
}

TEST(RemoteDb, EmptyDatabaseNameIsNotWritten) {
  RemoteFixture fixture(std::nullopt, "");
  fixture.server.stats({{send_bytes("")}});
  v1::TransactResponse reply;
  // An encoded empty map is needed here: tempids left empty would fail to decode and the transact
  // would return an error.
  reply.set_tempids(wire("{}"));
  fixture.server.transact({{send_reply(reply)}});
  ASSERT_TRUE(run(fixture.db().stats(ViewSelector::current())));
  ASSERT_TRUE(run(fixture.client->transact({})));
  const auto calls = fixture.server.calls();
  ASSERT_EQ(calls.size(), 2U);
  EXPECT_EQ(calls[0].request, field(1, ""));  // the view is present, holding nothing
  // Format 3 and the encoded empty vector; no name and no conditional basis.
  EXPECT_EQ(calls[1].request, varint_field(2, 3) + field(3, wire("[]")));
  EXPECT_EQ(calls[1].method, testing::kPeerTransactMethod);
}

TEST(RemoteDb, UnaryFraming) {
  RemoteFixture fixture;
  const std::string escaped = "no \"db\"\n";
  struct Case {
    const char* name;
    testing::Script script;
    std::optional<DbStats> stats;
    peer::GrpcStatus status;
  };
  // An OK finish without a message is an error, while a second message is ignored in favour of the
  // first. Zero bytes are a valid reply of all zeros. 5 MiB exceeds gRPC's default 4 MiB receive
  // limit, and a lone 0xFF is a varint that never ends.
  const Case cases[] = {
      {"status", {finish(grpc::StatusCode::NOT_FOUND, escaped)}, std::nullopt, {5, escaped}},
      {"no message", {}, std::nullopt, {13, "Missing response message."}},
      {"two messages",
       {send_reply(counts(1, 1, 1, 1)), send_reply(counts(2, 2, 2, 2))},
       DbStats{1, 1, 1, 1},
       {}},
      {"zero-length message", {send_bytes("")}, DbStats{}, {}},
      {"5 MiB", {send_bytes(std::string(5 << 20, 'x'))}, std::nullopt, {11, ""}},
      {"undecodable", {send_bytes("\xff")}, std::nullopt, {13, "reply message does not decode"}},
  };
  for (const auto& c : cases) {
    // The fixture is shared, so each case also shows that the client still works after the failed
    // call before it.
    fixture.server.stats({c.script});
    auto stats = run(fixture.db().stats(ViewSelector::current()));
    if (c.stats) {
      ASSERT_TRUE(stats) << c.name << ": " << display_client_error(stats.error());
      EXPECT_EQ(*stats, *c.stats) << c.name;
      continue;
    }
    const auto status = status_of(stats);
    EXPECT_EQ(status.code, c.status.code) << c.name;
    // The size failure's text is gRPC's own.
    if (c.status.code != 11) {
      EXPECT_EQ(status.message, c.status.message) << c.name;
    }
  }
}

TEST(RemoteDb, BearerToken) {
  struct Case {
    std::optional<std::string> token;
    bool reaches_server;
  };
  // Control characters, 0x01 and 0x7F here, are not allowed in a metadata value. The hex escape in
  // the third token stops at "k", which is no hex digit.
  const Case cases[] = {
      {std::nullopt, true}, {"tok-1", true}, {"to\x01k", false}, {"tok\x7f", false}};
  for (const auto& c : cases) {
    RemoteFixture fixture(c.token);
    fixture.server.stats({{send_bytes("")}});
    auto stats = run(fixture.db().stats(ViewSelector::current()));
    const auto calls = fixture.server.calls();
    if (!c.reaches_server) {
      // The token is rejected on the client side, which is why the server must have recorded no
      // call.
      EXPECT_EQ(status_of(stats), (peer::GrpcStatus{13, "token is not valid metadata"}));
      EXPECT_TRUE(calls.empty());
      continue;
    }
    ASSERT_TRUE(stats);
    ASSERT_EQ(calls.size(), 1U);
    if (c.token) {
      EXPECT_EQ(calls[0].authorization, "Bearer " + *c.token);
    } else {
      EXPECT_FALSE(calls[0].authorization);
    }
  }
}

// A channel to a port where nothing listens.
std::shared_ptr<grpc::Channel> refused_channel() {
  int port = 0;
  {
    // Destroying the server at the end of the block frees the port, so connections to it are
    // refused.
    testing::ScriptedServer gone;
    port = gone.port();
  }
  return runtime::rpc::make_channel("127.0.0.1:" + std::to_string(port),
                                    grpc::InsecureChannelCredentials());
}

TEST(RemoteClient, DbAndSyncMakeNoCall) {
  // Nothing is tried until a read is made.
  const auto client = new_remote_client(refused_channel(), "db", std::nullopt);
  EXPECT_EQ(client->database_name(), "db");
  // The channel cannot connect, so success here shows that neither db() nor sync() touched the
  // network.
  for (auto target : {run(client->db()), run(client->sync())}) {
    ASSERT_TRUE(target);
    EXPECT_EQ(target->view, ViewSelector::current());
    EXPECT_EQ(target->backend, client->remote_db());
  }
}

TEST(RemoteClient, ChannelThatDoesNotConnect) {
  // Every call waits for the channel before anything else, so even a token that could never be
  // sent reports the channel.
  const peer::GrpcStatus not_ready{2, "Service was not ready: connection failed"};
  for (const auto& token : {std::optional<std::string>(), std::optional<std::string>("to\x01k")}) {
    const auto client = new_remote_client(refused_channel(), "db", token);
    const RemoteDb& db = *client->remote_db();
    const auto view = ViewSelector::current();
    EXPECT_EQ(status_of(run(db.stats(view))), not_ready);
    EXPECT_EQ(status_of(run(db.pull(view, testing::edn("[*]"), testing::edn("1")))), not_ready);
    EXPECT_EQ(status_of(run(client->transact({}))), not_ready);
    EXPECT_EQ(status_of(run(db.query(view, testing::edn("[:find ?e :where [?e]]"), {}, {}))),
              not_ready);
    EXPECT_EQ(status_of(run(db.datoms(view, core::IndexKind::Eavt, {}, 0))), not_ready);
  }
}

TEST(RemoteClient, FirstCallConnectsAnIdleChannel) {
  testing::TestPeerServer server;
  server.stats({{send_reply(counts(3, 2, 1, 1))}});
  auto channel =
      runtime::rpc::make_channel(server.server().target(), grpc::InsecureChannelCredentials());
  // Passing false only reads the state; true would start connecting and the channel would no
  // longer be idle for the call below.
  ASSERT_EQ(channel->GetState(false), GRPC_CHANNEL_IDLE);
  const auto client = new_remote_client(channel, "db", std::nullopt);
  auto stats = run(client->remote_db()->stats(ViewSelector::current()));
  ASSERT_TRUE(stats) << display_client_error(stats.error());
  EXPECT_EQ(*stats, (DbStats{3, 2, 1, 1}));
}

// Takes tempids already encoded, so that tests can pass bytes that do not decode.
v1::TransactResponse transact_reply(std::string tempids) {
  v1::TransactResponse reply;
  reply.set_basis_before(10);
  reply.set_basis_t(11);
  reply.set_tx_instant(1'700'000'000'000);
  reply.set_tempids(std::move(tempids));
  reply.set_tx_data(wire("[1 2 3]"));  // never read
  return reply;
}

TEST(RemoteClient, Transact) {
  RemoteFixture fixture;
  // Built from pairs so that "a" is listed twice, with ids 1 and 2; the later one must win.
  const auto repeated =
      wire_bytes(core::EdnValue::map({{core::EdnValue::str("a"), core::EdnValue::long_value(1)},
                                      {core::EdnValue::str("a"), core::EdnValue::long_value(2)}}));
  fixture.server.transact({{send_reply(transact_reply(repeated))}});
  auto forms = std::vector{testing::edn("[:db/add \"a\" :name \"x\"]"), testing::edn("{:b 1}")};
  auto result = run(fixture.client->transact(forms));
  ASSERT_TRUE(result) << display_client_error(result.error());
  // All forms travel as one encoded vector in field 3, after the database name and the format
  // number.
  EXPECT_EQ(
      fixture.server.calls().back().request,
      field(1, "db") + varint_field(2, 3) + field(3, wire_bytes(core::EdnValue::vector(forms))));
  EXPECT_EQ(result->basis_before, 10U);
  EXPECT_EQ(result->basis_t, 11U);
  EXPECT_EQ(result->tx_instant, 1'700'000'000'000U);
  ASSERT_EQ(result->tempids.size(), 1U);
  EXPECT_EQ(result->tempids.at("a").value, 2U) << "a repeated tempid keeps the later id";
  // The view is pinned to the reply's basis_t, so reads through db_after stay at this transaction,
  // over the client's own backend.
  EXPECT_EQ(result->db_after.view, ViewSelector::as_of(11));
  EXPECT_EQ(result->db_after.backend, fixture.client->remote_db());
}

TEST(RemoteClient, TransactTempids) {
  RemoteFixture fixture;
  struct Case {
    std::string tempids;
    ClientError::Kind kind;
    std::string text;
  };
  // The first case fails in decoding; the others decode but have the wrong shape. 1.5 is no
  // integer and fails as an entry, whereas -1 passes that check and fails as an entity id.
  const Case cases[] = {
      {"", ClientError::Kind::Wire, "truncated"},
      {wire("[]"), ClientError::Kind::Protocol, "tempids must be a map"},
      {wire("{:k 1}"), ClientError::Kind::Protocol, "bad tempid entry"},
      {wire("{\"a\" 1.5}"), ClientError::Kind::Protocol, "bad tempid entry"},
      {wire("{\"a\" -1}"), ClientError::Kind::Protocol, "bad entity id"},
  };
  for (const auto& c : cases) {
    fixture.server.transact({{send_reply(transact_reply(c.tempids))}});
    auto result = run(fixture.client->transact({}));
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error().kind(), c.kind) << c.text;
    // For the Wire case only the kind is compared; its text just labels a failed assertion.
    if (c.kind == ClientError::Kind::Protocol) {
      EXPECT_EQ(display_client_error(result.error()), c.text);
    }
  }
  fixture.server.transact({{send_reply(transact_reply(wire("{}")))}});
  auto empty = run(fixture.client->transact({}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->tempids.empty());
}

}  // namespace
}  // namespace tavoro::client
