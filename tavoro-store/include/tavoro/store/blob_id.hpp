// PROVISIONAL: stands in for the blob id of the store layer until it lands; replaced on merge.
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace tavoro::store {

class BlobId {
 public:
  BlobId() = default;
  [[nodiscard]] const std::string& text() const noexcept { return text_; }
  friend auto operator<=>(const BlobId&, const BlobId&) = default;

 private:
  friend std::optional<BlobId> parse_blob_id(std::string_view text);
  std::string text_;
};

[[nodiscard]] inline std::optional<BlobId> parse_blob_id(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  for (const char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return std::nullopt;
  }
  BlobId id;
  id.text_ = std::string(text);
  return id;
}

}  // namespace tavoro::store
