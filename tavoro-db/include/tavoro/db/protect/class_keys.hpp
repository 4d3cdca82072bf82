// Class keys: the 32-byte AES-256 keys of protection classes, one per (class, key epoch).
//
// The caller builds the map once (the peer, from the class keys it could unwrap) and shares it
// read-only; sealing and unsealing only look keys up. Key bytes are never printed: no debug form
// shows them, and each key wipes its bytes when its last holder lets go of it.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <span>

#include "tavoro/core/aes_gcm_siv.hpp"
#include "tavoro/core/crypto_error.hpp"

namespace tavoro::db::protect {

// One class key. Not copyable, so the bytes exist once and are wiped once.
class ClassKey {
 public:
  explicit ClassKey(core::AesKeyView bytes) noexcept;
  ~ClassKey();
  ClassKey(const ClassKey&) = delete;
  ClassKey& operator=(const ClassKey&) = delete;

  [[nodiscard]] core::AesKeyView bytes() const noexcept { return bytes_; }

 private:
  std::array<std::uint8_t, core::kAesKeySize> bytes_;
};

// A shared key from `bytes`. Fails with CryptoError::invalid_key_length unless it is exactly 32
// bytes long. The caller remains responsible for wiping its own copy of `bytes`.
[[nodiscard]] std::expected<std::shared_ptr<const ClassKey>, core::CryptoError> make_class_key(
    std::span<const std::uint8_t> bytes);

// Which key: the class entity id, then the key epoch.
struct ClassKeyId {
  std::uint64_t class_id = 0;
  std::uint32_t epoch = 0;

  friend constexpr auto operator<=>(const ClassKeyId&, const ClassKeyId&) noexcept = default;
};

using ClassKeys = std::map<ClassKeyId, std::shared_ptr<const ClassKey>>;

// The key of (class_id, epoch), or null when it is not held.
[[nodiscard]] const ClassKey* find_class_key(const ClassKeys& keys, std::uint64_t class_id,
                                             std::uint32_t epoch) noexcept;

}  // namespace tavoro::db::protect
