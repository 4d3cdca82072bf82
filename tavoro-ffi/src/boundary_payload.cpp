/*
 * Decodes wire bytes into an EDN value and reports a codec failure as the boundary's decode error,
 * keeping the codec's text.
 */
#include "tavoro/ffi/boundary_payload.hpp"

#include "tavoro/core/wire_codec.hpp"
#include "tavoro/ffi/boundary_conversions.hpp"

namespace tavoro::ffi {

std::expected<core::EdnValue, BoundaryError> decode_boundary_payload(
    std::span<const std::uint8_t> bytes) {
  auto value = core::decode_wire(bytes);
  if (!value) return std::unexpected(boundary_error_from_wire(value.error()));
  return std::move(*value);
}

}  // namespace tavoro::ffi
