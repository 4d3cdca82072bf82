/*
 * Wraps another segment source and decrypts what it fetches, choosing the key by the epoch in each
 * blob's header. Callers receive plain bytes under the id of the encrypted blob. Roots pass
 * through as the inner source gives them.
 */
#include "tavoro/peer/decrypting_segment_source.hpp"

#include <utility>

#include "tavoro/core/encrypted_blob.hpp"

namespace tavoro::peer {
namespace {

using store::StoreError;

std::expected<store::Bytes, StoreError> open_blob(const StorageKeyRing& ring,
                                                  const store::BlobId& id,
                                                  const store::Bytes& blob) {
  // The id is the digest of the encrypted bytes, so it is checked before the header is parsed or a
  // key is used. Hashing the decrypted bytes would not match it.
  if (store::blob_id_of(blob) != id) return std::unexpected(StoreError::digest_mismatch(id));
  auto header = core::parse_blob_header(blob);
  if (!header) return std::unexpected(StoreError::encryption_failed(header.error()));
  auto key = ring.find(header->epoch);
  // An epoch may be listed without a key; that counts as unavailable, just like an epoch missing
  // from the ring.
  if (key == ring.end() || !key->second)
    return std::unexpected(StoreError::storage_key_epoch_unavailable(header->epoch));
  auto plain = core::decrypt_blob(key->second->bytes(), blob);
  if (!plain) return std::unexpected(StoreError::encryption_failed(plain.error()));
  return std::move(*plain);
}

class DecryptingSegmentSource final : public SegmentSource {
 public:
  DecryptingSegmentSource(std::shared_ptr<const StorageKeyRing> ring, SharedSegmentSource inner)
      : ring_(std::move(ring)), inner_(std::move(inner)) {}

  store::StoreTask<store::SegmentBytes> fetch_segment(store::BlobId id) override {
    // Passes a copy of `id`, which is needed again for the digest check.
    auto fetching = inner_->fetch_segment(id);
    auto fetched = co_await std::move(fetching);
    // An error or a null result goes back unchanged, as there is nothing to decrypt.
    if (!fetched || !*fetched) co_return fetched;
    auto plain = open_blob(*ring_, id, **fetched);
    if (!plain) co_return std::unexpected(std::move(plain).error());
    co_return std::make_shared<const store::Bytes>(std::move(*plain));
  }

  store::StoreTask<std::optional<store::Bytes>> fetch_root(std::string name) override {
    return inner_->fetch_root(std::move(name));
  }

 private:
  std::shared_ptr<const StorageKeyRing> ring_;
  SharedSegmentSource inner_;
};

}  // namespace

SharedSegmentSource decrypting_segment_source(std::shared_ptr<const StorageKeyRing> ring,
                                              SharedSegmentSource inner) {
  return std::make_shared<DecryptingSegmentSource>(std::move(ring), std::move(inner));
}

}  // namespace tavoro::peer
