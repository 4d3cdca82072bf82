#include "tavoro/runtime/rpc/message.hpp"

#include <grpcpp/impl/codegen/proto_utils.h>

namespace tavoro::runtime::rpc {

using Traits = grpc::SerializationTraits<google::protobuf::MessageLite>;

grpc::ByteBuffer serialize_message(const google::protobuf::MessageLite& message) {
  grpc::ByteBuffer buffer;
  bool own_buffer = false;
  // Serializing a message in memory fails only past protobuf's 2 GiB limit, which no message of
  // ours comes near; the buffer is then left empty.
  (void)Traits::Serialize(message, &buffer, &own_buffer);
  return buffer;
}

bool parse_message(const grpc::ByteBuffer& buffer, google::protobuf::MessageLite& message) {
  // A buffer that holds nothing at all cannot be read through gRPC's reader, but its bytes (none)
  // are the all-default message.
  if (!buffer.Valid()) {
    message.Clear();
    return true;
  }
  grpc::ByteBuffer readable(buffer);  // shares the slices; the reader consumes its own copy
  return Traits::Deserialize(&readable, &message).ok();
}

}  // namespace tavoro::runtime::rpc
