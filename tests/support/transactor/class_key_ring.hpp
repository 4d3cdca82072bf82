// The keys of protection classes as a test hands them out: a ClassKeySource over a fixed ring of
// keys by key identity and epoch, for peers that are to read and seal protected values. Only the
// key lookup the peer makes answers; the rest refuse (writers' operations, and storage keys, since
// no database a test transactor keeps is encrypted at rest).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tavoro/peer/class_key_source.hpp"

namespace tavoro::testing {

class ClassKeyRing final : public peer::ClassKeySource {
 public:
  using Ring = std::map<std::pair<std::string, std::uint32_t>, peer::SecretKey>;

  explicit ClassKeyRing(Ring keys) : keys_(std::move(keys)) {}

  // The key of (key_id, epoch); a pair the ring lacks is refused with
  // KeyMaterialError::missing_epoch ("key {} has no material for epoch {}").
  asio::awaitable<std::expected<peer::SecretKey, core::KeyMaterialError>> resolve_class_key(
      std::string key_id, std::uint32_t epoch) override;
  asio::awaitable<std::expected<peer::EpochKey, core::KeyMaterialError>> current_class_key(
      std::string key_id) override;
  asio::awaitable<std::expected<std::vector<std::uint8_t>, std::string>> wrap_storage_key(
      store::KeyManifest manifest, std::uint32_t kek_epoch, peer::SecretKey key) override;
  asio::awaitable<std::expected<peer::SecretKey, std::string>> unwrap_storage_key(
      store::KeyManifest manifest, std::uint32_t kek_epoch,
      std::vector<std::uint8_t> wrapped) override;

 private:
  const Ring keys_;
};

// A fresh random 32-byte class key. Throws std::runtime_error when the system has no randomness.
[[nodiscard]] peer::SecretKey random_class_key();

}  // namespace tavoro::testing
