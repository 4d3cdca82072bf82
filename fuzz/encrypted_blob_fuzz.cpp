// Feeds arbitrary bytes to the encrypted blob reader. The reader must reject or decrypt without
// reading out of bounds, and header parsing and decryption must agree on every header error.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tavoro/core/encrypted_blob.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavoro::core;
  static constexpr std::array<std::uint8_t, kAesKeySize> kKey{};
  const std::span<const std::uint8_t> bytes(data, size);
  const auto header = parse_blob_header(bytes);
  const auto plain = decrypt_blob(kKey, bytes);
  if (!header) {
    if (plain || plain.error() != header.error()) std::abort();
  } else if (plain && plain->size() != header->plaintext_len) {
    std::abort();
  }
  return 0;
}
