/*
 * Keeps opened values in a cache under a digest of everything that identifies a seal, so that a
 * repeated read needs no decryption. One mutex guards the cache, and values are copied out while
 * it is held.
 */
#include "tavoro/db/protect/protection_reader.hpp"

#include "tavoro/core/coding.hpp"

namespace tavoro::db::protect {

Blake3Digest unseal_cache_key(EntityId attribute, const Sealed& sealed) {
  core::Blake3Hasher hasher;
  hasher.update(core::big_endian(attribute.value));
  hasher.update(core::big_endian(sealed.class_id.value));
  hasher.update(core::big_endian(sealed.epoch));
  // The body is the only field of variable length, so the fields need no separators.
  hasher.update(sealed.body.span());
  hasher.update(core::big_endian(static_cast<std::uint8_t>(sealed.vtype)));
  return hasher.finalize();
}

std::optional<DatomValue> ProtectionReader::cached(const Blake3Digest& key) const {
  std::lock_guard<std::mutex> guard(mutex_);
  const auto it = cache_.find(key);
  if (it == cache_.end()) return std::nullopt;
  return it->second;
}

void ProtectionReader::remember(const Blake3Digest& key, DatomValue value) {
  std::lock_guard<std::mutex> guard(mutex_);
  // A full cache is emptied whole instead of evicting single entries, even if the key is already
  // in it.
  if (cache_.size() >= kCacheLimit) cache_.clear();
  cache_.insert_or_assign(key, std::move(value));
}

std::size_t ProtectionReader::cache_size() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return cache_.size();
}

std::shared_ptr<ProtectionReader> new_protection_reader(ClassKeys keys) {
  return std::make_shared<ProtectionReader>(std::move(keys));
}

}  // namespace tavoro::db::protect
