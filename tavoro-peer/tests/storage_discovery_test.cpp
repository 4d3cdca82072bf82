/*
 * Runs discover_storage against scripted transactors and refused ports, and checks which
 * endpoint's outcome the caller gets. Each test scripts its transactors' replies first, then calls
 * discover with the endpoints in the order they are to be tried. A failed call moves discovery on
 * to the next endpoint, while a reply ends it, even one that carries no storage. The recorded
 * requests and calls show which endpoints were contacted.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "channel_fixture.hpp"
#include "peer_fixture.hpp"
#include "tavoro/peer/storage_discovery.hpp"
#include "test_transactor.hpp"

namespace tavoro::peer {
namespace {

using testing::finish;
using testing::send_message;
using testing::TestTransactor;

using Discovered = std::expected<store::StorageConnection, DiscoveryError>;

// Waits for the coroutine to finish, so the requests a transactor has recorded can be read as soon
// as this returns.
Discovered discover(std::vector<std::string> endpoints, std::string database = "people") {
  return run(
      discover_storage(std::move(endpoints), std::move(database), std::nullopt, std::nullopt));
}

testing::Script answer_with(const v1::GetStorageInfoResponse& response) {
  return {send_message(response)};
}

v1::GetStorageInfoResponse filesystem_reply(const std::string& data_dir) {
  v1::GetStorageInfoResponse response;
  response.set_basis_t(12);
  response.mutable_storage()->mutable_filesystem()->set_data_dir(data_dir);
  return response;
}

TEST(DiscoverStorage, FirstAnsweringEndpointWins) {
  TestTransactor answering;
  answering.storage_info({answer_with(filesystem_reply("/data"))});
  // The refused port comes first, so success depends on discovery going past a connection failure.
  auto found = discover({http_endpoint(refused_port()), endpoint_of(answering)});
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, store::StorageConnection{store::FilesystemStorage{"/data"}});
  // The request names the caller's database.
  const auto requests = answering.storage_info_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].database(), "people");
}

// The same two failures are tried in both orders, which shows that position and not severity picks
// the error: a refused port last gives a transport error, a status last gives that status.
TEST(DiscoverStorage, TheLastEndpointsFailureIsReported) {
  TestTransactor refusing;
  refusing.storage_info({{finish(grpc::StatusCode::UNAUTHENTICATED, "who are you")}});
  auto failed = discover({endpoint_of(refusing), http_endpoint(refused_port())});
  ASSERT_FALSE(failed);
  ASSERT_EQ(failed.error().kind(), DiscoveryError::Kind::Endpoint);
  // For Kind::Endpoint the payload holds the PeerError of the endpoint, so the kind is checked
  // before std::get, which throws on any other alternative.
  EXPECT_EQ(std::get<PeerError>(failed.error().payload).kind(), PeerError::Kind::Transport);
  // One request means the refusing endpoint was tried and not asked again after the second one
  // failed as well.
  EXPECT_EQ(refusing.storage_info_requests().size(), 1u);

  auto status = discover({http_endpoint(refused_port()), endpoint_of(refusing)});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(),
            "code: 'The request does not have valid authentication credentials', message: "
            "\"who are you\"");

  // With no endpoints there is no failure to pass on, so a kind of its own is reported.
  auto none = discover({});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), DiscoveryError::Kind::NoEndpoint);
  EXPECT_EQ(none.error().message(), "no transactor endpoint accepted storage discovery");
}

TEST(DiscoverStorage, AReplyWithoutStorageEndsDiscovery) {
  TestTransactor without;
  without.storage_info({answer_with(v1::GetStorageInfoResponse{})});
  TestTransactor with;
  with.storage_info({answer_with(filesystem_reply("/data"))});
  // The second endpoint would give a usable answer. That it receives no call shows that the
  // missing storage ended the search instead of counting as a failed attempt.
  auto failed = discover({endpoint_of(without), endpoint_of(with)});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), DiscoveryError::Kind::NoDirectStorageBackend);
  EXPECT_EQ(failed.error().message(), "transactor returned no direct-storage backend");
  EXPECT_TRUE(with.server().calls().empty());

  // Storage present with no backend in it is an answer all the same; the caller judges it.
  v1::GetStorageInfoResponse empty_storage;
  // Calling the mutable accessor is enough to make the submessage present in protobuf, even with
  // nothing set inside it.
  empty_storage.mutable_storage();
  TestTransactor bare;
  bare.storage_info({answer_with(empty_storage)});
  auto found = discover({endpoint_of(bare)});
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_TRUE(std::holds_alternative<std::monostate>(found->backend));
}

TEST(DiscoverStorage, BackendDescriptionsCarryOver) {
  v1::GetStorageInfoResponse s3;
  auto* bucket = s3.mutable_storage()->mutable_s3();
  // The field values all differ, so two fields swapped on the way would break the comparison
  // below.
  bucket->set_bucket("b");
  bucket->set_prefix("p/");
  bucket->set_access_key_id("id");
  bucket->set_secret_access_key("secret");
  bucket->set_session_token("token");
  bucket->set_region("eu");
  bucket->set_endpoint_url("http://s3");
  bucket->set_expires_unix_seconds(99);
  v1::GetStorageInfoResponse plugin;
  plugin.mutable_storage()->mutable_plugin()->set_kind("kv");
  plugin.mutable_storage()->mutable_plugin()->set_config_json("{}");
  TestTransactor transactor;
  // The scripts answer successive calls in order: the first discover gets the S3 reply, the second
  // the plugin reply.
  transactor.storage_info({answer_with(s3), answer_with(plugin)});

  auto first = discover({endpoint_of(transactor)});
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, (store::StorageConnection{store::S3Storage{"b", "p/", "id", "secret", "token",
                                                               "eu", "http://s3", 99}}));
  auto second = discover({endpoint_of(transactor)});
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*second, (store::StorageConnection{store::PluginStorage{"kv", "{}"}}));
}

}  // namespace
}  // namespace tavoro::peer
