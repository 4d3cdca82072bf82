// The container of a blob encrypted at rest under a storage key:
//
//   offset  size  field
//   0       8     magic "TAVOROB1"
//   8       1     algorithm, 1 = AES-256-GCM-SIV (the only one)
//   9       4     storage-key epoch, u32 big-endian
//   13      8     plaintext length n, u64 big-endian
//   21      12    nonce, fresh for every blob
//   33      n     ciphertext
//   33 + n  16    authentication tag
//
// A blob is exactly n + 49 bytes. The first 21 bytes are the associated data of the encryption,
// so no header field can be altered without failing authentication. This library only reads the
// container; whoever writes one must produce exactly this layout.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "tavoro/core/aes_gcm_siv.hpp"
#include "tavoro/core/crypto_error.hpp"

namespace tavoro::core {

inline constexpr std::array<std::uint8_t, 8> kEncryptedBlobMagic = {'T', 'A', 'V', 'O',
                                                                    'R', 'O', 'B', '1'};
inline constexpr std::uint8_t kEncryptedBlobAesGcmSiv = 1;
// Magic, algorithm, epoch and length: the authenticated header.
inline constexpr std::size_t kEncryptedBlobHeaderSize = 21;
inline constexpr std::size_t kEncryptedBlobNonceOffset = kEncryptedBlobHeaderSize;
inline constexpr std::size_t kEncryptedBlobCiphertextOffset =
    kEncryptedBlobNonceOffset + kGcmSivNonceSize;
// Everything but the ciphertext: header, nonce and tag.
inline constexpr std::size_t kEncryptedBlobOverhead =
    kEncryptedBlobCiphertextOffset + kGcmSivTagSize;

struct BlobHeader {
  std::uint64_t plaintext_len = 0;
  std::uint32_t epoch = 0;  // the storage-key epoch the blob was encrypted under

  friend bool operator==(const BlobHeader&, const BlobHeader&) = default;
};

// Reads the header of an encrypted blob, checking in this order: at least 21 bytes and the magic
// (else invalid_blob_header), the algorithm byte (else unsupported_algorithm with that byte), and
// a total length of exactly plaintext length + 49 (else length_mismatch; a length field too large
// for that sum to exist is a mismatch too). Authenticates nothing.
[[nodiscard]] std::expected<BlobHeader, CryptoError> parse_blob_header(
    std::span<const std::uint8_t> bytes);

// The plaintext of an encrypted blob under the storage key of its epoch. Fails as
// parse_blob_header, then with authentication_failed for a wrong key or any altered byte.
// Returns all n plaintext bytes or nothing.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, CryptoError> decrypt_blob(
    AesKeyView key, std::span<const std::uint8_t> bytes);

}  // namespace tavoro::core
