/*
 * Checks that failures from several layers reach the boundary as one error shape: a kind, a
 * message and an optional gRPC code. The conversion tests are tables of input and expected fields,
 * run through one loop each. A code is expected back from a status, while errors built from the
 * query, wire, store and plugin layers, or from fixed texts, must carry none. The decoding test
 * instead encodes a value, alters the bytes and checks what comes back. The tests share no state,
 * so their order does not matter.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "tavoro/core/wire_codec.hpp"
#include "tavoro/ffi/boundary_conversions.hpp"
#include "tavoro/ffi/boundary_error.hpp"
#include "tavoro/ffi/boundary_payload.hpp"

namespace tavoro::ffi {
namespace {

using K = BoundaryErrorKind;

// Pins the numbering of the kinds as well as their names, because each index is cast straight to a
// kind. Index 0 must give "ConnectionFailedError" and index 6 "DecodeError", so inserting or
// reordering a kind fails here until the list is changed to match.
TEST(BoundaryErrorKind, ClassNamesFollowTheKindOrder) {
  const std::vector<std::string> names = {"ConnectionFailedError",
                                          "AuthenticationError",
                                          "PermissionDeniedError",
                                          "ProtocolError",
                                          "QueryError",
                                          "TransactionError",
                                          "DecodeError",
                                          "StorageError",
                                          "FuelExhaustedError",
                                          "ClosedError"};
  // Stops the test when the list and the count differ. A longer list would make the loop cast
  // numbers that belong to no kind, and a shorter one would leave kinds unchecked.
  ASSERT_EQ(names.size(), kBoundaryErrorKindCount);
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(boundary_error_class_name(static_cast<K>(i)), names[i]) << i;
  }
}

TEST(BoundaryErrorFromStatus, EveryCodeHasItsKindAndKeepsItsCode) {
  struct Row {
    std::int32_t code;
    K kind;
  };
  // Codes 0 to 16 are the ones gRPC defines. Several share a kind: 4 and 14 are both connection
  // failures, 9 and 10 both transaction errors. Codes without a kind of their own fall back to
  // ProtocolError, and so do 0, the first number past the range (17), a negative code and both
  // int32 limits.
  const std::vector<Row> rows = {
      {0, K::ProtocolError},    {1, K::ProtocolError},         {2, K::ProtocolError},
      {3, K::QueryError},       {4, K::ConnectionFailedError}, {5, K::ProtocolError},
      {6, K::ProtocolError},    {7, K::PermissionDeniedError}, {8, K::FuelExhaustedError},
      {9, K::TransactionError}, {10, K::TransactionError},     {11, K::ProtocolError},
      {12, K::ProtocolError},   {13, K::ProtocolError},        {14, K::ConnectionFailedError},
      {15, K::ProtocolError},   {16, K::AuthenticationError},  {17, K::ProtocolError},
      {-1, K::ProtocolError},   {INT32_MAX, K::ProtocolError}, {INT32_MIN, K::ProtocolError},
  };
  for (const auto& row : rows) {
    const auto error = boundary_error_from_status(row.code, "code: 'x'");
    EXPECT_EQ(error.kind, row.kind) << row.code;
    // The number survives even where the kind is the fallback, so 17 comes back as 17. Code 0 must
    // be a present zero, not an empty optional.
    EXPECT_EQ(error.grpc_code, std::optional<std::int32_t>(row.code)) << row.code;
    // The text must arrive exactly as given, with its "code:" prefix and quotes neither added to
    // nor stripped.
    EXPECT_EQ(error.message, "code: 'x'") << row.code;
  }
}

TEST(BoundaryErrorConversions, EachErrorGetsItsKindAndTextWithoutCode) {
  store_plugin::PluginLoadError no_backends{store_plugin::PluginLoadError::NoBackends{}};
  struct Row {
    BoundaryError got;
    K kind;
    std::string message;
  };
  // The I/O row takes its expected text from the store error itself, because the wording of a
  // std::error_code depends on the standard library. The other rows spell their text out, which
  // fixes the wording callers see. ClosedError appears with two texts, "connection closed" and
  // "peer is closed", so the kind alone does not tell the two apart.
  const std::vector<Row> rows = {
      {boundary_error_from_query(query::QueryEngineError::fuel_exhausted()), K::FuelExhaustedError,
       "query fuel exhausted"},
      {boundary_error_from_query(query::QueryEngineError::parse("no :find")), K::QueryError,
       "query parse error: no :find"},
      {boundary_error_from_wire(core::WireError::truncated()), K::DecodeError,
       "truncated wire payload"},
      {boundary_error_from_store(store::StoreError::io(std::make_error_code(std::errc::io_error))),
       K::StorageError, store::StoreError::io(std::make_error_code(std::errc::io_error)).message()},
      {boundary_error_from_plugin_load(no_backends), K::StorageError,
       "storage plugin exported no backends"},
      {boundary_protocol_error("bad endpoint: invalid URI"), K::ProtocolError,
       "bad endpoint: invalid URI"},
      {boundary_decode_error("bad tempid entry"), K::DecodeError, "bad tempid entry"},
      {boundary_storage_error("snapshot missing"), K::StorageError, "snapshot missing"},
      {boundary_transport_error("transport error"), K::ConnectionFailedError, "transport error"},
      {boundary_connection_closed(), K::ClosedError, "connection closed"},
      {boundary_peer_closed(), K::ClosedError, "peer is closed"},
      {boundary_no_transactor_endpoint(), K::ConnectionFailedError,
       "at least one transactor endpoint is required"},
      {boundary_no_peer_server_endpoint(), K::ConnectionFailedError,
       "a peer-server endpoint is required"},
      {boundary_no_discovery_endpoint(), K::ConnectionFailedError,
       "no transactor endpoint accepted storage discovery"},
      {boundary_no_direct_storage_backend(), K::StorageError,
       "transactor returned no direct-storage backend"},
      {boundary_tx_data_not_vector(), K::DecodeError, "transaction data must be a vector of forms"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.got.kind, row.kind) << row.message;
    EXPECT_EQ(row.got.message, row.message);
    EXPECT_EQ(row.got.grpc_code, std::nullopt) << row.message;
  }
}

TEST(DecodeBoundaryPayload, DecodesOneValueAndReportsCodecFailuresAsDecodeErrors) {
  const auto bytes = core::encode_wire(core::EdnValue::long_value(-7));
  const auto value = decode_boundary_payload(bytes);
  // Ends the test on failure, since dereferencing an expected that holds an error is undefined.
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, core::EdnValue::long_value(-7));

  // Drops only the last byte, so the payload starts validly and the decoder runs out of input
  // before the value is complete.
  const std::vector<std::uint8_t> cut(bytes.begin(), bytes.end() - 1);
  const auto truncated = decode_boundary_payload(cut);
  ASSERT_FALSE(truncated.has_value());
  EXPECT_EQ(truncated.error(), BoundaryError::make(K::DecodeError, "truncated wire payload"));

  // A complete value followed by one extra byte must be refused, not decoded with the rest
  // ignored.
  auto trailing = bytes;
  trailing.push_back(0);
  const auto extra = decode_boundary_payload(trailing);
  ASSERT_FALSE(extra.has_value());
  EXPECT_EQ(extra.error().kind, K::DecodeError);
  // The text comes from the codec's own display function, so this test checks that it is passed on
  // unchanged without fixing its wording.
  EXPECT_EQ(extra.error().message, core::display_wire_error(core::WireError::trailing_bytes()));
}

}  // namespace
}  // namespace tavoro::ffi
