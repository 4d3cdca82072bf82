/*
 * Holds AES keys by class and epoch: a key is copied in on construction and its bytes are erased
 * on destruction.
 */
#include "tavoro/db/protect/class_keys.hpp"

#include <string.h>  // explicit_bzero

#include <algorithm>

namespace tavoro::db::protect {

ClassKey::ClassKey(core::AesKeyView bytes) noexcept {
  std::ranges::copy(bytes, bytes_.begin());
}

ClassKey::~ClassKey() {
  // explicit_bzero, unlike a plain store, survives the optimiser: the object is about to die.
  explicit_bzero(bytes_.data(), bytes_.size());
}

std::expected<std::shared_ptr<const ClassKey>, core::CryptoError> make_class_key(
    std::span<const std::uint8_t> bytes) {
  // The length must be checked first, because taking a fixed-size prefix of a shorter span is
  // undefined.
  if (bytes.size() != core::kAesKeySize) {
    return std::unexpected(core::CryptoError::invalid_key_length());
  }
  return std::make_shared<const ClassKey>(bytes.first<core::kAesKeySize>());
}

const ClassKey* find_class_key(const ClassKeys& keys, std::uint64_t class_id,
                               std::uint32_t epoch) noexcept {
  const auto it = keys.find(ClassKeyId{class_id, epoch});
  // The epoch must match exactly; there is no fallback to a neighbouring one. The map keeps
  // ownership, so the pointer must not outlive its entry.
  return it == keys.end() ? nullptr : it->second.get();
}

}  // namespace tavoro::db::protect
