// Segments of an encrypted database, opened with the storage keys of its key manifest.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "tavoro/peer/class_key_source.hpp"
#include "tavoro/peer/segment_source.hpp"

namespace tavoro::peer {

// Storage keys by storage-key epoch.
using StorageKeyRing = std::map<std::uint32_t, SecretKey>;

// A source over `inner` that decrypts every segment with the ring's keys. fetch_segment: the
// inner source's error or none unchanged; bytes that do not hash to the id fail with
// DigestMismatch; then the bytes must be an encrypted blob (a plain blob fails): a header that
// does not read, or decryption that fails, gives EncryptionFailed with the crypto error; an
// epoch the ring lacks gives StorageKeyEpochUnavailable with the epoch. The result is the
// plaintext. fetch_root: the inner source's, unchanged (roots are stored in the clear).
// Cannot fail.
[[nodiscard]] SharedSegmentSource decrypting_segment_source(
    std::shared_ptr<const StorageKeyRing> ring, SharedSegmentSource inner);

}  // namespace tavoro::peer
