/*
 * Checks that client and discovery errors reach the boundary with the expected kind, text and gRPC
 * code. Table rows pair an error with its expected outcome, and each runs through the public
 * conversion, which also exercises the peer, query and status mappings behind it.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tavoro/ffi/boundary_client_error.hpp"
#include "tavoro/ffi/boundary_discovery_error.hpp"

namespace tavoro::ffi {
namespace {

using client::ClientError;
using K = BoundaryErrorKind;

TEST(BoundaryErrorFromClient, EachVariantGetsItsKindTextAndCode) {
  // Errors that do not come from a status must carry no code at all. Zero would not do, because it
  // is gRPC's code for success.
  constexpr auto kNone = std::nullopt;
  const auto query_error = query::QueryEngineError::fuel_exhausted();
  struct Row {
    ClientError error;
    K kind;
    std::string message;
    std::optional<std::int32_t> code;
  };
  // The status rows show how a code selects the kind: 14 is a failed connection, 3 a query error,
  // 8 exhausted fuel and 16 failed authentication, while 1 and 5 are protocol errors. Status 14
  // arrives inside a peer error and the others bare, so both routes are covered. The row for 5
  // spells out the text shown when the status message is empty.
  const std::vector<Row> rows = {
      {ClientError::peer(peer::PeerError::protocol("bad tempid entry")), K::ProtocolError,
       "bad tempid entry", kNone},
      {ClientError::peer(peer::PeerError::closed()), K::ClosedError, "connection closed", kNone},
      {ClientError::peer(peer::PeerError::status(14, "down")), K::ConnectionFailedError,
       peer::display_status({14, "down"}), 14},
      {ClientError::query(query_error), K::FuelExhaustedError, "query fuel exhausted", kNone},
      {ClientError::status(5, ""), K::ProtocolError, "code: 'Some requested entity was not found'",
       5},
      {ClientError::status(1, "x"), K::ProtocolError, peer::display_status({1, "x"}), 1},
      {ClientError::status(3, "bad"), K::QueryError, peer::display_status({3, "bad"}), 3},
      {ClientError::status(8, ""), K::FuelExhaustedError, peer::display_status({8, ""}), 8},
      {ClientError::status(16, ""), K::AuthenticationError, peer::display_status({16, ""}), 16},
      {ClientError::transport(peer::TransportError::transport()), K::ConnectionFailedError,
       "transport error", kNone},
      {ClientError::wire(core::WireError::truncated()), K::DecodeError, "truncated wire payload",
       kNone},
      {ClientError::decode("at most three components"), K::DecodeError, "at most three components",
       kNone},
      {ClientError::protocol("bad endpoint: invalid URI"), K::ProtocolError,
       "bad endpoint: invalid URI", kNone},
  };
  for (const auto& row : rows) {
    // The row is const, so the conversion receives a copy and can move text out of it while the
    // row stays intact.
    const auto got = boundary_error_from_client(row.error);
    EXPECT_EQ(got.kind, row.kind) << row.message;
    EXPECT_EQ(got.message, row.message);
    EXPECT_EQ(got.grpc_code, row.code) << row.message;
  }
}

TEST(BoundaryErrorFromClient, OtherQueryErrorsAreQueryErrorsWithTheirText) {
  // A parse error stands for the query errors that keep their own message, unlike exhausted fuel
  // with its fixed text.
  const auto error = query::QueryEngineError::parse("expected a vector");
  const auto got = boundary_error_from_client(ClientError::query(error));
  EXPECT_EQ(got.kind, K::QueryError);
  EXPECT_EQ(got.message, error.message());
  EXPECT_EQ(got.grpc_code, std::nullopt);
}

TEST(BoundaryErrorFromDiscovery, EachFailureGetsItsKindTextAndCode) {
  using peer::DiscoveryError;
  // The expected value is a full record, so one comparison covers kind, text and code.
  struct Row {
    DiscoveryError error;
    BoundaryError want;
  };
  // The status row lists its members directly because it needs code 16; the other rows use make,
  // which is given only a kind and a text.
  const std::vector<Row> rows = {
      {DiscoveryError::no_endpoint(),
       BoundaryError::make(K::ConnectionFailedError,
                           "no transactor endpoint accepted storage discovery")},
      {DiscoveryError::no_direct_storage_backend(),
       BoundaryError::make(K::StorageError, "transactor returned no direct-storage backend")},
      {DiscoveryError::endpoint(peer::PeerError::status(16, "")),
       BoundaryError{peer::display_status({16, ""}), 16, K::AuthenticationError}},
      {DiscoveryError::endpoint(peer::PeerError::protocol("bad endpoint: invalid URI")),
       BoundaryError::make(K::ProtocolError, "bad endpoint: invalid URI")},
  };
  for (const auto& row : rows)
    EXPECT_EQ(boundary_error_from_discovery(row.error), row.want);
}

}  // namespace
}  // namespace tavoro::ffi
