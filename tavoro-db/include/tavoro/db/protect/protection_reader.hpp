// A reader's class keys and its cache of unsealed values.
//
// The peer builds one reader per connection from the class keys it could unwrap and shares it
// with every view it hands out; it lives as long as its last holder. The keys never change and
// are read without locking. The cache maps a digest of everything that decides an unseal's
// result to the plain value, so a sealed value read once per matching row is decrypted once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "tavoro/core/blake3.hpp"
#include "tavoro/core/datom_value.hpp"
#include "tavoro/db/protect/class_keys.hpp"

namespace tavoro::db::protect {

using core::Blake3Digest;
using core::DatomValue;
using core::EntityId;
using core::Sealed;

// The cache key of `sealed` read as a value of `attribute`: BLAKE3-256 over the attribute id
// (8 bytes big-endian), the class id (8 bytes big-endian), the epoch (4 bytes big-endian), the
// body, and the vtype code (1 byte). The vtype is part of the key because two values differing
// only in it must not share an entry: the second fails authentication when unsealed.
[[nodiscard]] Blake3Digest unseal_cache_key(EntityId attribute, const Sealed& sealed);

class ProtectionReader {
 public:
  // Emptied when it holds this many entries and one more is to be added: a bound on memory
  // without any per-entry bookkeeping.
  static constexpr std::size_t kCacheLimit = 10000;

  explicit ProtectionReader(ClassKeys keys) : keys_(std::move(keys)) {}
  ProtectionReader(const ProtectionReader&) = delete;
  ProtectionReader& operator=(const ProtectionReader&) = delete;

  [[nodiscard]] const ClassKeys& keys() const noexcept { return keys_; }

  // A copy of the cached value under `key`, if any.
  [[nodiscard]] std::optional<DatomValue> cached(const Blake3Digest& key) const;
  // Stores `value` under `key`, replacing an entry already there; first empties a cache that
  // holds kCacheLimit entries or more.
  void remember(const Blake3Digest& key, DatomValue value);
  [[nodiscard]] std::size_t cache_size() const;

 private:
  // The digest is already uniformly distributed; its first 8 bytes make a good hash.
  struct DigestHash {
    std::size_t operator()(const Blake3Digest& d) const noexcept {
      std::size_t h;
      std::memcpy(&h, d.data(), sizeof h);
      return h;
    }
  };

  const ClassKeys keys_;
  // Held only for one lookup or one insertion, never while decrypting.
  mutable std::mutex mutex_;
  std::unordered_map<Blake3Digest, DatomValue, DigestHash> cache_;  // guarded by mutex_
};

// A reader over `keys` with an empty cache, as the shared handle its holders keep.
[[nodiscard]] std::shared_ptr<ProtectionReader> new_protection_reader(ClassKeys keys);

}  // namespace tavoro::db::protect
