/*
 * Answers key lookups from a map fixed at construction and refuses the operations that need a
 * current epoch or a storage key. Refusals come back as error values, so a caller sees them in the
 * awaited result.
 */
#include "class_key_ring.hpp"

#include <array>
#include <stdexcept>

#include "tavoro/core/secure_random.hpp"

namespace tavoro::testing {

asio::awaitable<std::expected<peer::SecretKey, core::KeyMaterialError>>
ClassKeyRing::resolve_class_key(std::string key_id, std::uint32_t epoch) {
  // The pair must match exactly: with a key for epoch 1 alone, a request for epoch 2 is refused
  // and does not fall back to epoch 1.
  const auto found = keys_.find({key_id, epoch});
  if (found == keys_.end())
    co_return std::unexpected(core::KeyMaterialError::missing_epoch(std::move(key_id), epoch));
  co_return found->second;
}

asio::awaitable<std::expected<peer::EpochKey, core::KeyMaterialError>>
ClassKeyRing::current_class_key(std::string key_id) {
  co_return std::unexpected(core::KeyMaterialError::no_current_epoch(std::move(key_id)));
}

asio::awaitable<std::expected<std::vector<std::uint8_t>, std::string>>
ClassKeyRing::wrap_storage_key(store::KeyManifest, std::uint32_t, peer::SecretKey) {
  co_return std::unexpected(std::string("this key ring holds no storage keys"));
}

asio::awaitable<std::expected<peer::SecretKey, std::string>> ClassKeyRing::unwrap_storage_key(
    store::KeyManifest, std::uint32_t, std::vector<std::uint8_t>) {
  co_return std::unexpected(std::string("this key ring holds no storage keys"));
}

peer::SecretKey random_class_key() {
  std::array<std::uint8_t, core::kAesKeySize> bytes{};
  if (!core::fill_random_bytes(bytes)) throw std::runtime_error("no randomness for a class key");
  auto key = db::protect::make_class_key(bytes);
  // The local copy of the key bytes is overwritten once the key object has been made.
  bytes.fill(0);
  return *std::move(key);
}

}  // namespace tavoro::testing
