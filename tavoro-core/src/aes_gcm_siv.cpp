#include "tavoro/core/aes_gcm_siv.hpp"

#include <string.h>  // explicit_bzero

#include <memory>
#include <type_traits>
#include <utility>

#include <gcrypt.h>

namespace tavoro::core {
namespace {

// Initialises libgcrypt once per process, from whichever thread gets here first. When another
// part of the process has already finished its initialisation we leave it as it is. Secure
// memory is turned off: it needs privileges to lock pages and warns without them, and the keys
// we handle live in our own buffers, which we wipe ourselves. Returns false when the library is
// older than the headers we were built against; no cipher call is made then.
bool gcrypt_ready() {
  static const bool ready = [] {
    if (gcry_check_version(GCRYPT_VERSION) == nullptr) return false;
    if (gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P) == 0) {
      gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
      gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    }
    return true;
  }();
  return ready;
}

struct CipherCloser {
  void operator()(gcry_cipher_hd_t handle) const noexcept { gcry_cipher_close(handle); }
};
// Closing the handle wipes the key schedule the library derived from our key.
using CipherHandle = std::unique_ptr<std::remove_pointer_t<gcry_cipher_hd_t>, CipherCloser>;

// A GCM-SIV handle keyed and primed with nonce and associated data, ready for one encryption or
// decryption; null when the library refuses any step.
CipherHandle open_gcm_siv(AesKeyView key, GcmSivNonceView nonce,
                          std::span<const std::uint8_t> aad) {
  gcry_cipher_hd_t raw = nullptr;
  if (!gcrypt_ready() ||
      gcry_cipher_open(&raw, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_GCM_SIV, 0) != 0) {
    return nullptr;
  }
  CipherHandle handle(raw);
  const bool primed =
      gcry_cipher_setkey(raw, key.data(), key.size()) == 0 &&
      gcry_cipher_setiv(raw, nonce.data(), nonce.size()) == 0 &&
      (aad.empty() || gcry_cipher_authenticate(raw, aad.data(), aad.size()) == 0) &&
      // The mode works on the whole message in one call; announce it as the last one.
      gcry_cipher_final(raw) == 0;
  return primed ? std::move(handle) : nullptr;
}

// libgcrypt reads a null input as "work in place", so empty spans get a valid address.
const std::uint8_t* data_or_dummy(std::span<const std::uint8_t> bytes) {
  static const std::uint8_t kDummy = 0;
  return bytes.empty() ? &kDummy : bytes.data();
}

}  // namespace

std::expected<std::vector<std::uint8_t>, CryptoError> aes_gcm_siv_encrypt(
    AesKeyView key, GcmSivNonceView nonce, std::span<const std::uint8_t> aad,
    std::span<const std::uint8_t> plaintext) {
  if (plaintext.size() > kGcmSivMaxInput)
    return std::unexpected(CryptoError::plaintext_too_large());
  if (aad.size() > kGcmSivMaxInput) return std::unexpected(CryptoError::encryption_failed());
  const CipherHandle cipher = open_gcm_siv(key, nonce, aad);
  if (cipher == nullptr) return std::unexpected(CryptoError::encryption_failed());
  std::vector<std::uint8_t> out(plaintext.size() + kGcmSivTagSize);
  std::uint8_t* tag = out.data() + plaintext.size();
  // The output buffer always has room for the tag, so its address is valid even when the
  // plaintext is empty.
  if (gcry_cipher_encrypt(cipher.get(), out.data(), plaintext.size(), data_or_dummy(plaintext),
                          plaintext.size()) != 0 ||
      gcry_cipher_gettag(cipher.get(), tag, kGcmSivTagSize) != 0) {
    return std::unexpected(CryptoError::encryption_failed());
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, CryptoError> aes_gcm_siv_decrypt(
    AesKeyView key, GcmSivNonceView nonce, std::span<const std::uint8_t> aad,
    std::span<const std::uint8_t> sealed) {
  if (sealed.size() < kGcmSivTagSize) return std::unexpected(CryptoError::authentication_failed());
  const std::size_t n = sealed.size() - kGcmSivTagSize;
  const CipherHandle cipher = open_gcm_siv(key, nonce, aad);
  if (cipher == nullptr ||
      gcry_cipher_set_decryption_tag(cipher.get(), sealed.data() + n, kGcmSivTagSize) != 0) {
    return std::unexpected(CryptoError::authentication_failed());
  }
  // One spare byte keeps the output address valid for an empty plaintext.
  std::vector<std::uint8_t> plain(n + 1);
  if (gcry_cipher_decrypt(cipher.get(), plain.data(), n, data_or_dummy(sealed.first(n)), n) != 0) {
    explicit_bzero(plain.data(), plain.size());
    return std::unexpected(CryptoError::authentication_failed());
  }
  plain.resize(n);
  return plain;
}

}  // namespace tavoro::core
