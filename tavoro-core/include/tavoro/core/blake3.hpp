// BLAKE3-256: blob ids, redaction digests, cache keys and segment checks all hash through here.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tavoro::core {

using Blake3Digest = std::array<std::uint8_t, 32>;

// The 32-byte BLAKE3 digest of `data`. Never fails.
[[nodiscard]] Blake3Digest blake3_256(std::span<const std::uint8_t> data) noexcept;
[[nodiscard]] Blake3Digest blake3_256(std::string_view data) noexcept;

// 64 lower-case hexadecimal digits of a digest.
[[nodiscard]] std::string digest_hex(const Blake3Digest& digest);

// Incremental hashing for data that arrives in pieces.
class Blake3Hasher {
 public:
  Blake3Hasher() noexcept;
  void update(std::span<const std::uint8_t> data) noexcept;
  void update(std::string_view data) noexcept;
  [[nodiscard]] Blake3Digest finalize() const noexcept;

 private:
  // Storage for the C library's hasher state, kept opaque so its header stays private.
  alignas(16) std::array<std::uint8_t, 1920> state_;
};

}  // namespace tavoro::core
