/*
 * Turns cipher and key-material errors into readable text. Each message function switches on the
 * error's kind and reads just the fields that this kind uses, such as the algorithm byte or the
 * key id and epoch. The display functions forward to them, so the wording lives in one place.
 */
#include "tavoro/core/crypto_error.hpp"

#include "tavoro/core/message.hpp"

namespace tavoro::core {

std::string CryptoError::message() const {
  // The switch has no default label, which lets the compiler warn when a new kind lacks a message.
  // The return after it covers a value outside the enumeration.
  switch (kind) {
    case Kind::InvalidKeyLength:
      return "secret key must be exactly 32 bytes";
    case Kind::RandomnessUnavailable:
      return "cryptographic randomness is unavailable";
    case Kind::InvalidBlobHeader:
      return "invalid encrypted blob header";
    case Kind::InvalidLogRecordHeader:
      return "invalid encrypted log record header";
    case Kind::UnsupportedAlgorithm:
      return render_message("unsupported encrypted blob algorithm {}", hex_byte(algorithm));
    case Kind::LengthMismatch:
      return "encrypted blob length does not match its header";
    case Kind::EncryptionFailed:
      return "encryption failed";
    case Kind::AuthenticationFailed:
      return "authentication failed";
    case Kind::PlaintextTooLarge:
      return "plaintext is too large to encrypt";
  }
  return "unknown crypto error";
}

std::string display_crypto_error(const CryptoError& error) {
  return error.message();
}

std::string KeyMaterialError::message() const {
  switch (kind) {
    case Kind::EmptyKeyIdentity:
      return "key identity must not be empty";
    case Kind::MissingEpoch:
      return render_message("key {} has no material for epoch {}", key_id, epoch);
    case Kind::NoCurrentEpoch:
      return render_message("key {} has no current epoch", key_id);
    case Kind::WrappedKeyNot256Bits:
      return "wrapped key did not contain a 256-bit key";
    case Kind::UnresolvableSource:
      return render_message(
          "key {} names a key source this build cannot resolve; file: and env: are always "
          "available",
          key_id);
    case Kind::ReadFailed:
      return render_message("key {} could not be read: {}", key_id, io_error);
    case Kind::InvalidMaterial:
      return render_message(
          "key {} does not hold 32 bytes of key material (raw or 64 hex characters)", key_id);
    // Here epoch is the one the wrapped key carries and expected_epoch the one asked for; swapping
    // the arguments would reverse the meaning.
    case Kind::WrappedEpochMismatch:
      return render_message("wrapped key uses epoch {}, expected {}", epoch, expected_epoch);
    // A nested cipher error keeps its own text, without the key id.
    case Kind::Crypto:
      return crypto.message();
  }
  return "unknown key material error";
}

std::string display_key_material_error(const KeyMaterialError& error) {
  return error.message();
}

}  // namespace tavoro::core
