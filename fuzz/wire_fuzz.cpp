// Decoding arbitrary bytes never crashes, and every value that decodes survives a round trip:
// encoding it and decoding the result gives back an equal value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tavoro/core/wire_codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavoro::core;
  auto decoded = decode_wire(std::span<const std::uint8_t>(data, size));
  if (!decoded) {
    // Rendering the message must work for every error the decoder returns.
    if (decoded.error().message().empty()) std::abort();
    return 0;
  }
  const auto encoded = encode_wire(*decoded);
  auto again = decode_wire(encoded);
  if (!again || !edn_eq(*again, *decoded)) std::abort();
  if (encode_wire(*again) != encoded) std::abort();
  return 0;
}
