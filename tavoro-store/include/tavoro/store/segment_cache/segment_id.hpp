// How the segment cache names segments.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavoro::store {

// A segment id as the cache keys it: 64 hexadecimal digits, compared as text.
using SegmentId = std::string;

// The id written in `text`, when it is exactly 64 hexadecimal digits of either case.
[[nodiscard]] std::optional<SegmentId> parse_segment_id(std::string_view text);

[[nodiscard]] inline std::string_view segment_id_text(const SegmentId& id) {
  return id;
}

// True when `text` is non-empty and holds only hexadecimal digits.
[[nodiscard]] bool is_hex_text(std::string_view text) noexcept;

}  // namespace tavoro::store
