/*
 * Accepts a segment id only when it is exactly 64 hex digits of either case; 63 digits, an empty
 * text or a "g" give none.
 */
#include "tavoro/store/segment_cache/segment_id.hpp"

#include <algorithm>

namespace tavoro::store {

bool is_hex_text(std::string_view text) noexcept {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

std::optional<SegmentId> parse_segment_id(std::string_view text) {
  if (text.size() != 64 || !is_hex_text(text)) return std::nullopt;
  return SegmentId(text);
}

}  // namespace tavoro::store
