#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>

#include "tavoro/v1/transactor.grpc.pb.h"
#include "test_transactor.hpp"

namespace tavoro::testing {
namespace {

// Read with grpc++'s own generated client, so the transactor's scripts are checked apart from
// the bridge that the library reads them with.
TEST(TestTransactor, ServesScriptedItemsAndRecordsRequests) {
  TestTransactor transactor({.unix_socket = true, .tls = {}});
  const core::KeywordInterner interner;
  transactor.subscribe({{send_handshake(7, 5, core::DecodedAttributes{}, 1000),
                         send_tx_report(8, 1'700'000'000'000, {}, interner), send_heartbeat(8),
                         send_index_basis(6), finish(grpc::StatusCode::UNAVAILABLE, "deposed")}});
  v1::TransactResponse reply;
  reply.set_basis_t(9);
  transactor.transact({{send_message(reply)}});
  auto stub = v1::Transactor::NewStub(
      grpc::CreateChannel(transactor.target(), grpc::InsecureChannelCredentials()));

  v1::SubscribeRequest subscribe;
  subscribe.set_database("people");
  subscribe.set_format(3);
  grpc::ClientContext subscribe_context;
  subscribe_context.AddMetadata("authorization", "Bearer t");
  auto reader = stub->Subscribe(&subscribe_context, subscribe);
  std::vector<v1::SubscribeItem::ItemCase> kinds;
  for (v1::SubscribeItem item; reader->Read(&item);)
    kinds.push_back(item.item_case());
  grpc::Status end = reader->Finish();
  EXPECT_EQ(kinds, (std::vector{v1::SubscribeItem::kHandshake, v1::SubscribeItem::kTxReport,
                                v1::SubscribeItem::kHeartbeat, v1::SubscribeItem::kIndexBasis}));
  EXPECT_EQ(end.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(end.error_message(), "deposed");

  v1::TransactRequest transact;
  transact.set_database("people");
  transact.set_tx_data("\x01");
  grpc::ClientContext transact_context;
  v1::TransactResponse response;
  ASSERT_TRUE(stub->Transact(&transact_context, transact, &response).ok());
  EXPECT_EQ(response.basis_t(), 9u);

  auto subscribes = transactor.subscribe_requests();
  ASSERT_EQ(subscribes.size(), 1u);
  EXPECT_EQ(subscribes[0].database(), "people");
  EXPECT_EQ(subscribes[0].format(), 3u);
  auto transacts = transactor.transact_requests();
  ASSERT_EQ(transacts.size(), 1u);
  EXPECT_EQ(transacts[0].tx_data(), "\x01");
  EXPECT_FALSE(transacts[0].has_expected_basis_t());
  auto calls = transactor.server().calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].authorization, "Bearer t");
  EXPECT_EQ(calls[1].authorization, std::nullopt);
}

// Sends that follow one another may be held back and sent together; the last of a run must still
// reach the client while the call stays open.
TEST(TestTransactor, DeliversARunOfSendsBeforeAHold) {
  TestTransactor transactor;
  transactor.subscribe({{send_heartbeat(1), send_heartbeat(2), send_heartbeat(3), hold()}});
  auto stub = v1::Transactor::NewStub(
      grpc::CreateChannel(transactor.target(), grpc::InsecureChannelCredentials()));
  grpc::ClientContext context;
  // Only a guard: a held-back message would otherwise leave the read waiting for good.
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  auto reader = stub->Subscribe(&context, v1::SubscribeRequest{});
  std::vector<std::uint64_t> bases;
  v1::SubscribeItem item;
  while (bases.size() < 3 && reader->Read(&item))
    bases.push_back(item.heartbeat().basis_t());
  EXPECT_EQ(bases, (std::vector<std::uint64_t>{1, 2, 3}));
  context.TryCancel();
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
}

}  // namespace
}  // namespace tavoro::testing
