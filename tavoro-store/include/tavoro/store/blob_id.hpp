// Content addresses of blobs.
#pragma once

#include <array>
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
// compares, hashes and orders as its text (so upper- and lower-case spellings differ). The digits
// live inline, so copying an id never allocates.
class BlobId {
 public:
  static constexpr std::size_t kLength = 64;

  [[nodiscard]] std::string_view text() const noexcept { return {digits_.data(), digits_.size()}; }

  friend bool operator==(const BlobId& a, const BlobId& b) noexcept { return a.text() == b.text(); }
  friend std::strong_ordering operator<=>(const BlobId& a, const BlobId& b) noexcept {
    return a.text() <=> b.text();
  }

 private:
  // `text` is exactly kLength characters (the factories check).
  explicit BlobId(std::string_view text) noexcept;
  friend BlobId blob_id_of(std::span<const std::uint8_t> bytes);
  friend std::optional<BlobId> parse_blob_id(std::string_view text);

  std::array<char, kLength> digits_;
};

// The id of `bytes`: their unkeyed 32-byte BLAKE3 digest in lower-case hexadecimal.
[[nodiscard]] BlobId blob_id_of(std::span<const std::uint8_t> bytes);

// `text` as an id when it is exactly 64 characters of 0-9, a-f, A-F (kept as given); else none.
[[nodiscard]] std::optional<BlobId> parse_blob_id(std::string_view text);

}  // namespace tavoro::store

template <>
struct std::hash<tavoro::store::BlobId> {
  std::size_t operator()(const tavoro::store::BlobId& id) const noexcept {
    return std::hash<std::string_view>{}(id.text());
  }
};
