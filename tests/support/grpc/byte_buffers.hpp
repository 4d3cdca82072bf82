// Raw message bytes to and from grpc++'s byte buffers, for tests that look at the wire.
#pragma once

#include <memory>
#include <string>

#include <grpcpp/support/byte_buffer.h>

namespace tavoro::testing {

// The bytes of `buffer` (none for an empty or unset buffer).
[[nodiscard]] std::string bytes_of(const grpc::ByteBuffer& buffer);

// A buffer holding a copy of `bytes`.
[[nodiscard]] grpc::ByteBuffer buffer_of(const std::string& bytes);
// A buffer holding `bytes` themselves, without a copy.
[[nodiscard]] grpc::ByteBuffer buffer_of(std::string&& bytes);
// A buffer over `bytes` without a copy; it keeps `owner`, which keeps the bytes alive and
// unchanged, for as long as gRPC holds the buffer.
[[nodiscard]] grpc::ByteBuffer buffer_over(const std::string& bytes,
                                           std::shared_ptr<const void> owner);

}  // namespace tavoro::testing
