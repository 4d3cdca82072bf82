/*
 * Checks how received bytes are read, both by chunk_shape and by the generated decoder it relies
 * on. Hand-written wire bytes go through decode into a message whose fields are then compared.
 * Besides field numbers, the cases fix the protobuf rules a reader depends on: unknown enum
 * numbers and fields are tolerated, repeated occurrences merge or override, and malformed input is
 * rejected.
 */
#include "tavoro/protocol/responses.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tavoro/v1/catalog.pb.h"
#include "tavoro/v1/transactor.pb.h"

namespace tavoro::protocol {
namespace {

// The message type is deduced from out, which parsing clears first, so nothing from an earlier
// decode remains. The result is false when the bytes are malformed.
template <class Message>
bool decode(std::vector<std::uint8_t> bytes, Message& out) {
  return out.ParseFromString(std::string(bytes.begin(), bytes.end()));
}

TEST(ChunkShapeTest, UnknownAndUnspecifiedReadAsRelation) {
  const struct {
    std::uint8_t wire;
    v1::ResultShape expected;
  } cases[] = {
      {0, v1::RESULT_SHAPE_RELATION},   {1, v1::RESULT_SHAPE_RELATION},
      {2, v1::RESULT_SHAPE_COLLECTION}, {3, v1::RESULT_SHAPE_TUPLE},
      {4, v1::RESULT_SHAPE_SCALAR},     {5, v1::RESULT_SHAPE_RELATION},
      {127, v1::RESULT_SHAPE_RELATION},
  };
  for (const auto& c : cases) {
    v1::QueryResultChunk chunk;
    // The shape is field 1, rows field 2 and last field 3. The shape has a single byte here, so
    // 127 is the largest number that fits. The row byte 0x80 is not valid UTF-8 alone and still
    // has to come through unchanged.
    ASSERT_TRUE(decode({0x08, c.wire, 0x12, 0x01, 0x80, 0x18, 0x01}, chunk));
    EXPECT_EQ(chunk_shape(chunk), c.expected) << int(c.wire);
    EXPECT_EQ(chunk.rows(), "\x80");
    EXPECT_TRUE(chunk.last());
  }
  // A chunk that never had a shape set reads as 0, the unspecified value.
  EXPECT_EQ(chunk_shape(v1::QueryResultChunk{}), v1::RESULT_SHAPE_RELATION);
}

TEST(DecodeTest, ReceivedMessagesReadTheirFieldNumbers) {
  v1::TransactResponse transact;
  // The fields hold different values, so two swapped field numbers would be noticed.
  ASSERT_TRUE(
      decode({0x08, 0x01, 0x10, 0x02, 0x18, 0x03, 0x22, 0x01, 0xaa, 0x2a, 0x01, 0xbb}, transact));
  EXPECT_EQ(transact.basis_before(), 1u);
  EXPECT_EQ(transact.basis_t(), 2u);
  EXPECT_EQ(transact.tx_instant(), 3u);
  EXPECT_EQ(transact.tempids(), "\xaa");
  EXPECT_EQ(transact.tx_data(), "\xbb");

  v1::DbStatsResponse stats;
  ASSERT_TRUE(decode({0x08, 0x01, 0x10, 0x02, 0x18, 0x03, 0x20, 0x04}, stats));
  // Gives each counter its own decimal digit: 1 + 2 * 10 + 3 * 100 + 4 * 1000 = 4321, so a swap of
  // any two changes the sum.
  EXPECT_EQ(stats.basis_t() + stats.datom_count() * 10 + stats.entity_count() * 100 +
                stats.attribute_count() * 1000,
            4321u);

  // The outer field 1 announces 9 bytes: 2 for the basis, 2 for the index basis, 3 for the schema
  // and 2 for the heartbeat interval.
  v1::SubscribeItem handshake;
  ASSERT_TRUE(
      decode({0x0a, 0x09, 0x08, 0x05, 0x10, 0x04, 0x1a, 0x01, 0x7f, 0x20, 0x0a}, handshake));
  ASSERT_EQ(handshake.item_case(), v1::SubscribeItem::kHandshake);
  EXPECT_EQ(handshake.handshake().basis_t(), 5u);
  EXPECT_EQ(handshake.handshake().index_basis_t(), 4u);
  EXPECT_EQ(handshake.handshake().schema(), "\x7f");
  EXPECT_EQ(handshake.handshake().heartbeat_interval_ms(), 10u);

  // An embedded message of length 0 still selects its oneof member; only the empty input leaves
  // the item unset.
  const struct {
    std::vector<std::uint8_t> bytes;
    v1::SubscribeItem::ItemCase expected;
  } items[] = {
      {{}, v1::SubscribeItem::ITEM_NOT_SET},
      {{0x12, 0x00}, v1::SubscribeItem::kTxReport},
      {{0x1a, 0x00}, v1::SubscribeItem::kIndexBasis},
      {{0x22, 0x00}, v1::SubscribeItem::kHeartbeat},
  };
  for (const auto& item : items) {
    v1::SubscribeItem decoded;
    ASSERT_TRUE(decode(item.bytes, decoded));
    EXPECT_EQ(decoded.item_case(), item.expected);
  }
}

TEST(DecodeTest, StorageConnectionBackends) {
  // The lengths nest: 0x10 = 16 bytes of storage hold a two-byte header and 0x0e = 14 bytes of s3.
  // The expiry, field 8, comes first on the wire, and the decoder must accept any order.
  v1::GetStorageInfoResponse info;
  // basis 9; storage { s3 { bucket "b", prefix "", ..., expires 1 } } with fields out of order.
  ASSERT_TRUE(decode({0x08, 0x09, 0x12, 0x10, 0x2a, 0x0e, 0x40, 0x01, 0x0a, 0x01,
                      'b',  0x1a, 0x01, 'k',  0x22, 0x01, 's',  0x32, 0x01, 'r'},
                     info));
  EXPECT_EQ(info.basis_t(), 9u);
  ASSERT_TRUE(info.has_storage());
  ASSERT_EQ(info.storage().backend_case(), v1::StorageConnection::kS3);
  const auto& s3 = info.storage().s3();
  EXPECT_EQ(s3.bucket(), "b");
  EXPECT_EQ(s3.access_key_id(), "k");
  EXPECT_EQ(s3.secret_access_key(), "s");
  EXPECT_EQ(s3.region(), "r");
  EXPECT_EQ(s3.expires_unix_seconds(), 1u);

  // A message field has presence, so a reply without storage can be told from one whose storage is
  // empty.
  v1::GetStorageInfoResponse absent;
  ASSERT_TRUE(decode({0x08, 0x01}, absent));
  EXPECT_FALSE(absent.has_storage());

  const struct {
    std::vector<std::uint8_t> bytes;
    v1::StorageConnection::BackendCase expected;
  } cases[] = {
      {{0x0a, 0x00}, v1::StorageConnection::kMemory},
      {{0x12, 0x03, 0x0a, 0x01, '/'}, v1::StorageConnection::kFilesystem},
      {{0x1a, 0x00}, v1::StorageConnection::kPostgresql},
      {{0x22, 0x00}, v1::StorageConnection::kTurso},
      {{0x32, 0x05, 0x0a, 0x01, 'x', 0x12, 0x00}, v1::StorageConnection::kPlugin},
      // Only an unknown field: no backend at all.
      {{0x3a, 0x01, 0x00}, v1::StorageConnection::BACKEND_NOT_SET},
      // The last oneof member on the wire wins.
      {{0x0a, 0x00, 0x22, 0x00}, v1::StorageConnection::kTurso},
  };
  // The s3 member is left to the check above. In the unknown case, 0x3a is field 7, which is
  // skipped and selects nothing.
  for (const auto& c : cases) {
    v1::StorageConnection connection;
    ASSERT_TRUE(decode(c.bytes, connection));
    EXPECT_EQ(connection.backend_case(), c.expected);
  }
}

TEST(DecodeTest, LastFieldWinsEmbeddedMessagesMergeUnknownFieldsSkipped) {
  v1::TxReport report;
  // t twice, an unknown varint field 9 and an unknown fixed64 field 10 in between.
  ASSERT_TRUE(decode({0x08, 0x01, 0x48, 0x05, 0x51, 1, 2, 3, 4, 5, 6, 7, 8, 0x08, 0x02}, report));
  EXPECT_EQ(report.t(), 2u);

  // The handshake occurs twice, first with basis_t 1 and then with index_basis_t 2. Both values
  // survive because occurrences of the same member merge; if the second replaced the first,
  // basis_t would be 0.
  v1::SubscribeItem item;
  ASSERT_TRUE(decode({0x0a, 0x02, 0x08, 0x01, 0x0a, 0x02, 0x10, 0x02}, item));
  EXPECT_EQ(item.handshake().basis_t(), 1u);
  EXPECT_EQ(item.handshake().index_basis_t(), 2u);
}

TEST(DecodeTest, MalformedInputFails) {
  // The first input announces five bytes and supplies one; the second ends right after its tag.
  const std::vector<std::vector<std::uint8_t>> reports = {
      {0x1a, 0x05, 0x00},  // datoms longer than the input
      {0x08},              // truncated varint
  };
  for (const auto& bytes : reports) {
    v1::TxReport report;
    EXPECT_FALSE(decode(bytes, report));
  }
  // The framing here is correct, one byte as announced, so the failure comes from the content:
  // 0xff never occurs in UTF-8.
  v1::FilesystemStorage filesystem;
  EXPECT_FALSE(decode({0x0a, 0x01, 0xff}, filesystem)) << "a string must be UTF-8";
}

}  // namespace
}  // namespace tavoro::protocol
