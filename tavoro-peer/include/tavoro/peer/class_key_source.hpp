// An outside provider of key material that an embedding may give the peer: the keys of
// protection classes and the storage keys of encrypted databases.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "tavoro/core/crypto_error.hpp"
#include "tavoro/db/protect/class_keys.hpp"
#include "tavoro/store/key_manifest.hpp"

namespace tavoro::peer {

// A 32-byte secret key, shared; its bytes are wiped when the last holder lets go.
using SecretKey = std::shared_ptr<const db::protect::ClassKey>;

// A key for the current epoch of a key identity, with that epoch.
struct EpochKey {
  std::uint32_t epoch = 0;
  SecretKey key;
};

// Shared by reference counting; its operations may run on any runtime worker at the same time.
// The peer calls resolve_class_key and unwrap_storage_key only; the other two serve embeddings
// that also write (they are never called by this library).
class ClassKeySource {
 public:
  virtual ~ClassKeySource() = default;

  // The key of the protection-class key identity `key_id` at `epoch`, or why it cannot be had.
  virtual asio::awaitable<std::expected<SecretKey, core::KeyMaterialError>> resolve_class_key(
      std::string key_id, std::uint32_t epoch) = 0;

  // The newest epoch of `key_id` and its key. Never called by this library.
  virtual asio::awaitable<std::expected<EpochKey, core::KeyMaterialError>> current_class_key(
      std::string key_id) = 0;

  // `key` wrapped under the manifest's key-encryption key at `kek_epoch`, or an error message.
  // Never called by this library.
  virtual asio::awaitable<std::expected<std::vector<std::uint8_t>, std::string>> wrap_storage_key(
      store::KeyManifest manifest, std::uint32_t kek_epoch, SecretKey key) = 0;

  // The storage key that `wrapped` holds, unwrapped with the manifest's key-encryption key at
  // `kek_epoch`, or an error message.
  virtual asio::awaitable<std::expected<SecretKey, std::string>> unwrap_storage_key(
      store::KeyManifest manifest, std::uint32_t kek_epoch, std::vector<std::uint8_t> wrapped) = 0;
};

using SharedClassKeySource = std::shared_ptr<ClassKeySource>;

}  // namespace tavoro::peer
