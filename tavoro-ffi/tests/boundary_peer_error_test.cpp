/*
 * Feeds peer errors of many variants through boundary_error_from_peer and compares kind, message
 * and code with a table. Only the status rows expect a code; the rest expect none. Messages are
 * either spelled out or taken from the peer's own display functions, which ties the boundary text
 * to the peer's text. Protocol errors are the exception, as the boundary leaves out the prefix the
 * peer displays.
 */
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tavoro/ffi/boundary_peer_error.hpp"

namespace tavoro::ffi {
namespace {

using K = BoundaryErrorKind;
using peer::PeerError;

TEST(BoundaryErrorFromPeer, EachVariantGetsItsKindTextAndCode) {
  constexpr auto kNone = std::nullopt;
  // Kept as a named value because its row needs it twice, once as the input and once for the
  // message it is expected to produce.
  const auto protection =
      PeerError{db::protect::ProtectionError::not_protected(core::EntityId{72})};
  const auto tx_form = PeerError{peer::TxFormError{peer::TxFormError::Kind::BadForm, "[:db/add]"}};
  const auto snapshot = PeerError{peer::SnapshotError{peer::SnapshotError::NoMetadataRoot{"db"}}};
  struct Row {
    PeerError error;
    K kind;
    std::string message;
    // Signed, whereas a peer status can hold numbers up to the uint32 limit, so the conversion has
    // to narrow the code.
    std::optional<std::int32_t> code;
  };
  // The kind follows the status code: 8 gives FuelExhaustedError, 16 AuthenticationError, and 0, 1
  // and 5 ProtocolError. A code too large for int32 is clamped, not wrapped: 4294967295 becomes
  // 2147483647, where a plain cast would give -1. Its message is still built from the unclamped
  // number. A missing class key, a bad form and a protection failure all count as transaction
  // errors.
  const std::vector<Row> rows = {
      {PeerError{peer::TransportError::invalid_uri()}, K::ConnectionFailedError, "invalid URI",
       kNone},
      {PeerError{peer::TransportError::transport()}, K::ConnectionFailedError, "transport error",
       kNone},
      {PeerError::status(5, ""), K::ProtocolError, "code: 'Some requested entity was not found'",
       5},
      {PeerError::status(0, ""), K::ProtocolError, peer::display_status({0, ""}), 0},
      {PeerError::status(1, "stop"), K::ProtocolError, peer::display_status({1, "stop"}), 1},
      {PeerError::status(8, "busy"), K::FuelExhaustedError, peer::display_status({8, "busy"}), 8},
      {PeerError::status(16, ""), K::AuthenticationError, peer::display_status({16, ""}), 16},
      {PeerError::status(std::numeric_limits<std::uint32_t>::max(), ""), K::ProtocolError,
       peer::display_status({std::numeric_limits<std::uint32_t>::max(), ""}),
       std::numeric_limits<std::int32_t>::max()},
      {PeerError{core::WireError::truncated()}, K::DecodeError, "truncated wire payload", kNone},
      {snapshot, K::StorageError, snapshot.message(), kNone},
      {PeerError::protocol("bad endpoint: invalid URI"), K::ProtocolError,
       "bad endpoint: invalid URI", kNone},
      {PeerError::closed(), K::ClosedError, "connection closed", kNone},
      {tx_form, K::TransactionError, "bad transaction form: [:db/add]", kNone},
      {PeerError{PeerError::NoClassKey{7}}, K::TransactionError,
       "cannot seal for protection class 7: this peer holds no key for it", kNone},
      {protection, K::TransactionError, protection.message(), kNone},
  };
  for (const auto& row : rows) {
    const auto got = boundary_error_from_peer(row.error);
    EXPECT_EQ(got.kind, row.kind) << row.message;
    EXPECT_EQ(got.message, row.message);
    EXPECT_EQ(got.grpc_code, row.code) << row.message;
  }
  // The peer's own display keeps the prefix that the boundary drops.
  EXPECT_EQ(PeerError::protocol("x").message(), "protocol error: x");
}

}  // namespace
}  // namespace tavoro::ffi
