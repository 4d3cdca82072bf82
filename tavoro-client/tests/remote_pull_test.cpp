/*
 * Runs pull and stats calls against a scripted test server and checks both directions: the bytes
 * the client sends and the value or error it makes of the reply. Each call is scripted first, then
 * run to completion, and the request is read back from the server's record.
 */
#include <gtest/gtest.h>

#include <string>

#include "remote_fixture.hpp"

namespace tavoro::client {
namespace {

using testing::edn;
using testing::send_reply;

// Stores the bytes unchecked, which lets the failure test send results that do not decode.
v1::PullResponse pulled(std::string result) {
  v1::PullResponse reply;
  reply.set_result(std::move(result));
  return reply;
}

TEST(RemoteDbPull, SendsPatternAndEntityAndReturnsTheValueAsDecoded) {
  RemoteFixture fixture;
  fixture.server.pull({{send_reply(pulled(wire("{:db/id 5, :at #inst 0, :u #uuid \"01\"}")))}});
  const auto pattern = edn("[* {:ref [:name]}]");
  const auto entity = edn("[:email \"a@b\"]");
  auto value = run(fixture.db().pull(ViewSelector::as_of(3), pattern, entity));
  ASSERT_TRUE(value) << display_client_error(value.error());
  // The map prints with :db/id last although it was sent first, so key order is not kept from the
  // text. The short uuid "01" stays as it was and is not padded to 32 digits.
  EXPECT_EQ(core::edn_to_string(*value), "{:at #inst 0, :u #uuid \"01\", :db/id 5}");
  const auto recorded = fixture.server.calls().back();
  EXPECT_EQ(recorded.method, testing::kPeerPullMethod);
  v1::PullRequest request;
  ASSERT_TRUE(request.ParseFromString(recorded.request));
  EXPECT_EQ(request.view().SerializeAsString(),
            remote_database_view("db", ViewSelector::as_of(3)).SerializeAsString());
  EXPECT_EQ(request.pattern(), wire_bytes(pattern));
  EXPECT_EQ(request.entity(), wire_bytes(entity));
}

TEST(RemoteDbPull, Failures) {
  RemoteFixture fixture;
  fixture.server.pull({{testing::finish(grpc::StatusCode::INVALID_ARGUMENT, "bad pattern")}});
  auto refused = run(fixture.db().pull(ViewSelector::current(), edn("[*]"), edn("1")));
  EXPECT_EQ(status_of(refused), (peer::GrpcStatus{3, "bad pattern"}));
  // The three bad results are no bytes at all, two complete values back to back, and bytes that do
  // not decode. The second shows that a result must hold exactly one value, with nothing after it.
  for (const std::string& result :
       {std::string(), wire("1") + wire("2"), std::string("\xa1\x02")}) {
    fixture.server.pull({{send_reply(pulled(result))}});
    auto value = run(fixture.db().pull(ViewSelector::current(), edn("[*]"), edn("1")));
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().kind(), ClientError::Kind::Wire);
  }
}

TEST(RemoteDbStats, MissingCountsReadZero) {
  RemoteFixture fixture;
  v1::DbStatsResponse reply;
  // One count is left unset on purpose; protobuf reads an unset number as 0, which gives the third
  // member of the expected DbStats.
  reply.set_basis_t(9);
  reply.set_datom_count(100);
  reply.set_attribute_count(4);
  fixture.server.stats({{send_reply(reply)}});
  auto stats = run(fixture.db().stats(ViewSelector::history()));
  ASSERT_TRUE(stats);
  EXPECT_EQ(*stats, (DbStats{9, 100, 0, 4}));
}

}  // namespace
}  // namespace tavoro::client
