// Attributes sections and schema snapshots from arbitrary bytes: decoding never crashes, and the
// same bytes read as a snapshot's first section decode as they do alone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "tavoro/core/schema_payload.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavoro::core;
  const std::span<const std::uint8_t> in(data, size);
  auto alone = decode_attributes(in);
  if (!alone) (void)alone.error().message();

  auto snapshot = decode_schema_snapshot(in);
  if (!snapshot) (void)snapshot.error().message();

  // The input as the first section of a snapshot whose interner section is empty.
  std::vector<std::uint8_t> wrapped = {
      static_cast<std::uint8_t>(size >> 24), static_cast<std::uint8_t>(size >> 16),
      static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
  wrapped.insert(wrapped.end(), in.begin(), in.end());
  wrapped.insert(wrapped.end(), {0, 0, 0, 1, 0});
  auto inside = decode_schema_snapshot(wrapped);
  if (alone.has_value() != inside.has_value()) std::abort();
  if (alone && !(inside->attributes == *alone)) std::abort();
  if (!alone && inside.error() != alone.error()) std::abort();
  return 0;
}
