// Content addresses of blobs.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavoro::store {

using Bytes = std::vector<std::uint8_t>;

// The address of a blob: 64 hexadecimal digits of the BLAKE3-256 digest of its bytes, held as
// text. Ids the system computes are lower-case; parsed ids keep the case they came in, and an id
// compares, hashes and orders as its text (so upper- and lower-case spellings differ).
class BlobId {
 public:
  [[nodiscard]] const std::string& text() const { return text_; }

  friend bool operator==(const BlobId&, const BlobId&) = default;
  friend std::strong_ordering operator<=>(const BlobId&, const BlobId&) = default;

 private:
  explicit BlobId(std::string text) : text_(std::move(text)) {}
  friend BlobId blob_id_of(std::span<const std::uint8_t> bytes);
  friend std::optional<BlobId> parse_blob_id(std::string_view text);

  std::string text_;
};

// The id of `bytes`: their unkeyed 32-byte BLAKE3 digest in lower-case hexadecimal.
[[nodiscard]] BlobId blob_id_of(std::span<const std::uint8_t> bytes);

// `text` as an id when it is exactly 64 characters of 0-9, a-f, A-F (kept as given); else none.
[[nodiscard]] std::optional<BlobId> parse_blob_id(std::string_view text);

}  // namespace tavoro::store

template <>
struct std::hash<tavoro::store::BlobId> {
  std::size_t operator()(const tavoro::store::BlobId& id) const noexcept {
    return std::hash<std::string>{}(id.text());
  }
};
