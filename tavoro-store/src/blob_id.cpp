#include "tavoro/store/blob_id.hpp"

#include <algorithm>

#include "tavoro/core/blake3.hpp"
#include "tavoro/core/coding.hpp"

namespace tavoro::store {
namespace {

constexpr std::size_t kBlobIdLength = 64;

}  // namespace

BlobId blob_id_of(std::span<const std::uint8_t> bytes) {
  return BlobId(core::digest_hex(core::blake3_256(bytes)));
}

std::optional<BlobId> parse_blob_id(std::string_view text) {
  if (text.size() != kBlobIdLength || !std::ranges::all_of(text, core::is_hex_digit)) {
    return std::nullopt;
  }
  return BlobId(std::string(text));
}

}  // namespace tavoro::store
