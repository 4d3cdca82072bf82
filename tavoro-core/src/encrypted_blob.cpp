#include "tavoro/core/encrypted_blob.hpp"

#include <algorithm>

#include "tavoro/core/coding.hpp"

namespace tavoro::core {
std::expected<BlobHeader, CryptoError> parse_blob_header(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kEncryptedBlobHeaderSize ||
      !std::equal(kEncryptedBlobMagic.begin(), kEncryptedBlobMagic.end(), bytes.begin())) {
    return std::unexpected(CryptoError::invalid_blob_header());
  }
  if (bytes[8] != kEncryptedBlobAesGcmSiv) {
    return std::unexpected(CryptoError::unsupported_algorithm(bytes[8]));
  }
  const auto n = read_big_endian<std::uint64_t>(bytes.subspan(13, 8));
  // Compared as size - 49 rather than n + 49: a huge length field would wrap the sum around to
  // a small number that a short blob could match.
  if (bytes.size() < kEncryptedBlobOverhead || n != bytes.size() - kEncryptedBlobOverhead) {
    return std::unexpected(CryptoError::length_mismatch());
  }
  return BlobHeader{n, read_big_endian<std::uint32_t>(bytes.subspan(9, 4))};
}

std::expected<std::vector<std::uint8_t>, CryptoError> decrypt_blob(
    AesKeyView key, std::span<const std::uint8_t> bytes) {
  if (auto header = parse_blob_header(bytes); !header) return std::unexpected(header.error());
  const auto nonce = bytes.subspan<kEncryptedBlobNonceOffset, kGcmSivNonceSize>();
  return aes_gcm_siv_decrypt(key, nonce, bytes.first(kEncryptedBlobHeaderSize),
                             bytes.subspan(kEncryptedBlobCiphertextOffset));
}

}  // namespace tavoro::core
