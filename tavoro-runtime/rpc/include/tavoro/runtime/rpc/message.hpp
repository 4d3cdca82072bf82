// Protobuf messages to and from the raw bytes that the calls carry.
#pragma once

#include <google/protobuf/message_lite.h>
#include <grpcpp/support/byte_buffer.h>

namespace tavoro::runtime::rpc {

// The serialized form of `message`.
[[nodiscard]] grpc::ByteBuffer serialize_message(const google::protobuf::MessageLite& message);

// Parses `buffer` into `message` (cleared first). An empty buffer is the all-default message.
// False when the bytes are not a valid encoding of the message.
[[nodiscard]] bool parse_message(const grpc::ByteBuffer& buffer,
                                 google::protobuf::MessageLite& message);

}  // namespace tavoro::runtime::rpc
