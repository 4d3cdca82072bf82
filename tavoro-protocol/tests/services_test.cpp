/*
 * Checks the service surface of the linked tavoro.v1 stubs against a hand-written table. The
 * single test looks up each row in protobuf's generated descriptor pool and compares message types
 * and streaming kind, then compares the number of methods per service. It works on descriptors
 * alone, so no server or channel is started.
 */
#include <string>

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "tavoro/v1/catalog.grpc.pb.h"
#include "tavoro/v1/peer_server.grpc.pb.h"
#include "tavoro/v1/transactor.grpc.pb.h"

namespace tavoro::protocol {
namespace {

TEST(ServicesTest, MethodsTypesAndStreamingKinds) {
  const struct {
    std::string service, method, request, response;
    bool server_streaming;
  } methods[] = {
      {"Transactor", "Subscribe", "SubscribeRequest", "SubscribeItem", true},
      {"Transactor", "Transact", "TransactRequest", "TransactResponse", false},
      {"Transactor", "Sync", "SyncRequest", "SyncResponse", false},
      {"PeerServer", "Transact", "TransactRequest", "TransactResponse", false},
      {"PeerServer", "Query", "QueryRequest", "QueryResultChunk", true},
      {"PeerServer", "Pull", "PullRequest", "PullResponse", false},
      {"PeerServer", "DbStats", "DbStatsRequest", "DbStatsResponse", false},
      {"PeerServer", "Datoms", "DatomsRequest", "DatomChunk", true},
      {"Catalog", "GetStorageInfo", "GetStorageInfoRequest", "GetStorageInfoResponse", false},
  };
  // Linking the stubs registers all three files with the generated pool.
  ASSERT_EQ(v1::Transactor::service_full_name(), std::string("tavoro.v1.Transactor"));
  ASSERT_EQ(v1::PeerServer::service_full_name(), std::string("tavoro.v1.PeerServer"));
  ASSERT_EQ(v1::Catalog::service_full_name(), std::string("tavoro.v1.Catalog"));
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  for (const auto& m : methods) {
    const auto* service = pool->FindServiceByName("tavoro.v1." + m.service);
    // A missing service ends the test here, because the next line dereferences the pointer; the
    // EXPECT checks below let the remaining rows run.
    ASSERT_NE(service, nullptr) << m.service;
    const auto* method = service->FindMethodByName(m.method);
    ASSERT_NE(method, nullptr) << m.service << "/" << m.method;
    EXPECT_EQ(method->input_type()->full_name(), "tavoro.v1." + m.request);
    EXPECT_EQ(method->output_type()->full_name(), "tavoro.v1." + m.response);
    // The table has no column for client streaming, since no listed method may have it.
    EXPECT_FALSE(method->client_streaming());
    EXPECT_EQ(method->server_streaming(), m.server_streaming) << m.method;
  }
  // The loop can't notice a method that lacks a row, but these counts do: 3 + 5 + 1 matches the
  // nine rows. A new method needs both a row and a higher count.
  EXPECT_EQ(pool->FindServiceByName("tavoro.v1.Transactor")->method_count(), 3);
  EXPECT_EQ(pool->FindServiceByName("tavoro.v1.PeerServer")->method_count(), 5);
  EXPECT_EQ(pool->FindServiceByName("tavoro.v1.Catalog")->method_count(), 1);
}

}  // namespace
}  // namespace tavoro::protocol
