/*
 * Builds an encrypted blob for tests: a header of magic, algorithm byte, epoch and plaintext
 * length, followed by the nonce and the sealed data.
 */
#include "encrypted_blob_writer.hpp"

#include <stdexcept>

#include "tavoro/core/encrypted_blob.hpp"

namespace tavoro::testing {
namespace {

void put_big_endian(std::vector<std::uint8_t>& out, std::uint64_t value, int size) {
  // Writes the highest byte first: value 1 with size 4 gives 0, 0, 0, 1.
  for (int shift = (size - 1) * 8; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(value >> shift));
}

}  // namespace

std::vector<std::uint8_t> write_encrypted_blob(
    core::AesKeyView key, std::uint32_t epoch, std::span<const std::uint8_t> plaintext,
    const std::array<std::uint8_t, core::kGcmSivNonceSize>& nonce) {
  std::vector<std::uint8_t> blob(core::kEncryptedBlobMagic.begin(),
                                 core::kEncryptedBlobMagic.end());
  blob.push_back(core::kEncryptedBlobAesGcmSiv);
  put_big_endian(blob, epoch, 4);
  put_big_endian(blob, plaintext.size(), 8);
  // The header bytes are an input to the encryption, so all of its fields must be in place before
  // this call and stay unchanged after it.
  auto sealed = core::aes_gcm_siv_encrypt(
      key, nonce, std::span(blob).first(core::kEncryptedBlobHeaderSize), plaintext);
  if (!sealed) throw std::runtime_error("cannot encrypt a test blob");
  blob.insert(blob.end(), nonce.begin(), nonce.end());
  blob.insert(blob.end(), sealed->begin(), sealed->end());
  return blob;
}

}  // namespace tavoro::testing
