// Decoding a wire payload whose failure is reported as a boundary error.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "tavoro/core/edn.hpp"
#include "tavoro/ffi/boundary_error.hpp"

namespace tavoro::ffi {

// The one value that `bytes` holds in the binary wire form. On failure: a DecodeError with the
// codec's error text and no gRPC code. Touches no Python object; safe on any thread.
[[nodiscard]] std::expected<core::EdnValue, BoundaryError> decode_boundary_payload(
    std::span<const std::uint8_t> bytes);

}  // namespace tavoro::ffi
