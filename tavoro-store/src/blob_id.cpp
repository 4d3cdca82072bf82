/*
 * Makes blob ids, either by hashing content with BLAKE3 or by checking text from outside.
 */
#include "tavoro/store/blob_id.hpp"

#include <algorithm>

#include "tavoro/core/blake3.hpp"
#include "tavoro/core/coding.hpp"

namespace tavoro::store {

// The length is not checked here, so callers must pass text that fits `digits_`.
BlobId::BlobId(std::string_view text) noexcept {
  std::ranges::copy(text, digits_.begin());
}

BlobId blob_id_of(std::span<const std::uint8_t> bytes) {
  return BlobId(core::digest_hex(core::blake3_256(bytes)));
}

std::optional<BlobId> parse_blob_id(std::string_view text) {
  if (text.size() != BlobId::kLength || !std::ranges::all_of(text, core::is_hex_digit)) {
    return std::nullopt;
  }
  return BlobId(text);
}

}  // namespace tavoro::store
