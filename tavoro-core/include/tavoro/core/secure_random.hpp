// Cryptographic random bytes from the operating system, for nonces and fresh keys.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "tavoro/core/crypto_error.hpp"

namespace tavoro::core {

// Fills `out` with bytes from the kernel's cryptographic random source, waiting until it is
// seeded. Fails with randomness_unavailable when the source cannot deliver; `out` is then wiped
// rather than left partly filled.
[[nodiscard]] std::expected<void, CryptoError> fill_random_bytes(std::span<std::uint8_t> out);

}  // namespace tavoro::core
