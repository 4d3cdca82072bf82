// Writes encrypted blobs in the container layout that the library only reads, so that fixtures
// can store encrypted segments the way an encrypting writer lays them out.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "tavoro/core/aes_gcm_siv.hpp"

namespace tavoro::testing {

// `plaintext` encrypted under `key` as a blob of storage-key `epoch`, with `nonce`.
[[nodiscard]] std::vector<std::uint8_t> write_encrypted_blob(
    core::AesKeyView key, std::uint32_t epoch, std::span<const std::uint8_t> plaintext,
    const std::array<std::uint8_t, core::kGcmSivNonceSize>& nonce = {});

}  // namespace tavoro::testing
