/*
 * Converts between strings and gRPC byte buffers, either copying the bytes or lending them to a
 * slice that holds a shared owner until gRPC drops it.
 */
#include "byte_buffers.hpp"

#include <utility>
#include <vector>

#include "tavoro/runtime/rpc/handoff.hpp"

namespace tavoro::testing {

std::string bytes_of(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string bytes;
  if (buffer.Valid() && buffer.Dump(&slices).ok()) {
    for (const auto& slice : slices)
      bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  }
  return bytes;
}

grpc::ByteBuffer buffer_of(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

grpc::ByteBuffer buffer_of(std::string&& bytes) {
  // The named parameter is an lvalue, so this picks the copying overload and does not recurse.
  if (bytes.empty()) return buffer_of(bytes);
  // Moved to its final place before its address is taken, since moving a short string can relocate
  // its characters.
  auto owned = std::make_shared<const std::string>(std::move(bytes));
  return buffer_over(*owned, owned);
}

grpc::ByteBuffer buffer_over(const std::string& bytes, std::shared_ptr<const void> owner) {
  if (bytes.empty()) return buffer_of(bytes);
  using Owner = std::shared_ptr<const void>;
  // The slice's callback gets only a raw pointer, so the owner travels in a heap box that the
  // callback deletes.
  auto* box = new Owner(std::move(owner));
  // gRPC may drop the slice on a thread of its own; the library orders that after this point,
  // where ThreadSanitizer cannot see it.
  runtime::rpc::before_handoff(box);
  grpc::Slice slice(
      const_cast<char*>(bytes.data()), bytes.size(),
      [](void* held) {
        runtime::rpc::after_handoff(held);
        delete static_cast<Owner*>(held);
      },
      box);
  return grpc::ByteBuffer(&slice, 1);
}

}  // namespace tavoro::testing
