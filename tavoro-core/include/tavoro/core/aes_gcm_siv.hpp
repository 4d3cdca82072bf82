// AES-256-GCM-SIV (RFC 8452): the authenticated cipher of encrypted blobs and sealed values. It
// stays safe when a nonce repeats (only equal inputs are then revealed as equal), which is what
// lets sealing use one fixed nonce and stay deterministic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "tavoro/core/crypto_error.hpp"

namespace tavoro::core {

inline constexpr std::size_t kAesKeySize = 32;
inline constexpr std::size_t kGcmSivNonceSize = 12;
inline constexpr std::size_t kGcmSivTagSize = 16;
// The cipher's limit on plaintext and associated data: 2^36 bytes.
inline constexpr std::uint64_t kGcmSivMaxInput = std::uint64_t{1} << 36;

using AesKeyView = std::span<const std::uint8_t, kAesKeySize>;
using GcmSivNonceView = std::span<const std::uint8_t, kGcmSivNonceSize>;

// Encrypts `plaintext` under `key` and `nonce`, authenticating `aad` with it. Returns the
// ciphertext (as long as the plaintext) followed by the 16-byte tag. Fails with
// plaintext_too_large when the plaintext exceeds kGcmSivMaxInput, and with encryption_failed
// when the associated data does or the cipher library refuses. Copies of the key inside the
// cipher library are wiped before returning.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, CryptoError> aes_gcm_siv_encrypt(
    AesKeyView key, GcmSivNonceView nonce, std::span<const std::uint8_t> aad,
    std::span<const std::uint8_t> plaintext);

// Decrypts `sealed` (ciphertext followed by the tag) and checks it against `aad`. Returns the
// plaintext, or authentication_failed for a wrong key, nonce or associated data, any altered
// byte, or input shorter than the tag. Never returns unauthenticated plaintext, not even in
// part: on failure the working buffer is wiped.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, CryptoError> aes_gcm_siv_decrypt(
    AesKeyView key, GcmSivNonceView nonce, std::span<const std::uint8_t> aad,
    std::span<const std::uint8_t> sealed);

}  // namespace tavoro::core
