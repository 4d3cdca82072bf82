// The errors of the encryption layer: CryptoError for container formats and cipher failures,
// KeyMaterialError for key identities and key material. Neither ever carries key bytes, so both
// are safe to show and to log.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace tavoro::core {

struct CryptoError {
  // The numeric values are the variants' stable tags.
  enum class Kind : std::uint8_t {
    InvalidKeyLength = 0,        // a secret key that is not 32 bytes
    RandomnessUnavailable = 1,   // the system's random source failed
    InvalidBlobHeader = 2,       // short input or wrong magic
    InvalidLogRecordHeader = 3,  // an encrypted log record with a bad header
    UnsupportedAlgorithm = 4,    // `algorithm`: the algorithm byte read
    LengthMismatch = 5,          // blob length differs from its header
    EncryptionFailed = 6,        //
    AuthenticationFailed = 7,    // wrong key, or altered ciphertext, tag or associated data
    PlaintextTooLarge = 8,       //
  };

  Kind kind = Kind::InvalidBlobHeader;
  std::uint8_t algorithm = 0;

  [[nodiscard]] static CryptoError invalid_key_length() noexcept {
    return {.kind = Kind::InvalidKeyLength};
  }
  [[nodiscard]] static CryptoError randomness_unavailable() noexcept {
    return {.kind = Kind::RandomnessUnavailable};
  }
  [[nodiscard]] static CryptoError invalid_blob_header() noexcept {
    return {.kind = Kind::InvalidBlobHeader};
  }
  [[nodiscard]] static CryptoError invalid_log_record_header() noexcept {
    return {.kind = Kind::InvalidLogRecordHeader};
  }
  [[nodiscard]] static CryptoError unsupported_algorithm(std::uint8_t byte) noexcept {
    return {.kind = Kind::UnsupportedAlgorithm, .algorithm = byte};
  }
  [[nodiscard]] static CryptoError length_mismatch() noexcept {
    return {.kind = Kind::LengthMismatch};
  }
  [[nodiscard]] static CryptoError encryption_failed() noexcept {
    return {.kind = Kind::EncryptionFailed};
  }
  [[nodiscard]] static CryptoError authentication_failed() noexcept {
    return {.kind = Kind::AuthenticationFailed};
  }
  [[nodiscard]] static CryptoError plaintext_too_large() noexcept {
    return {.kind = Kind::PlaintextTooLarge};
  }

  // The fixed text of the variant ("invalid encrypted blob header", "unsupported encrypted blob
  // algorithm 0x2", ...).
  [[nodiscard]] std::string message() const;

  friend bool operator==(const CryptoError&, const CryptoError&) = default;
};

// The same text as error.message().
[[nodiscard]] std::string display_crypto_error(const CryptoError& error);

struct KeyMaterialError {
  // The numeric values are the variants' stable tags.
  enum class Kind : std::uint8_t {
    EmptyKeyIdentity = 0,      //
    MissingEpoch = 1,          // `key_id`, `epoch`
    NoCurrentEpoch = 2,        // `key_id`
    WrappedKeyNot256Bits = 3,  //
    UnresolvableSource = 4,    // `key_id`
    ReadFailed = 5,            // `key_id`, `io_error`: the I/O error's text
    InvalidMaterial = 6,       // `key_id`
    WrappedEpochMismatch = 7,  // `epoch`: the epoch found, `expected_epoch`
    Crypto = 8,                // `crypto`
  };

  Kind kind = Kind::EmptyKeyIdentity;
  // The key's identity (its name or locator), never its material.
  std::string key_id{};
  std::uint32_t epoch = 0;
  std::uint32_t expected_epoch = 0;
  std::string io_error{};
  CryptoError crypto{};

  [[nodiscard]] static KeyMaterialError empty_key_identity() {
    return {.kind = Kind::EmptyKeyIdentity};
  }
  [[nodiscard]] static KeyMaterialError missing_epoch(std::string key_id, std::uint32_t epoch) {
    return {.kind = Kind::MissingEpoch, .key_id = std::move(key_id), .epoch = epoch};
  }
  [[nodiscard]] static KeyMaterialError no_current_epoch(std::string key_id) {
    return {.kind = Kind::NoCurrentEpoch, .key_id = std::move(key_id)};
  }
  [[nodiscard]] static KeyMaterialError wrapped_key_not_256_bits() {
    return {.kind = Kind::WrappedKeyNot256Bits};
  }
  [[nodiscard]] static KeyMaterialError unresolvable_source(std::string key_id) {
    return {.kind = Kind::UnresolvableSource, .key_id = std::move(key_id)};
  }
  [[nodiscard]] static KeyMaterialError read_failed(std::string key_id, std::string io_error) {
    return {.kind = Kind::ReadFailed, .key_id = std::move(key_id), .io_error = std::move(io_error)};
  }
  [[nodiscard]] static KeyMaterialError invalid_material(std::string key_id) {
    return {.kind = Kind::InvalidMaterial, .key_id = std::move(key_id)};
  }
  [[nodiscard]] static KeyMaterialError wrapped_epoch_mismatch(std::uint32_t found,
                                                               std::uint32_t expected) {
    return {.kind = Kind::WrappedEpochMismatch, .epoch = found, .expected_epoch = expected};
  }
  [[nodiscard]] static KeyMaterialError crypto_failure(CryptoError error) {
    return {.kind = Kind::Crypto, .crypto = error};
  }

  // The fixed text of the variant ("key identity must not be empty", "key k has no current
  // epoch", ...); a wrapped CryptoError shows its own message unchanged.
  [[nodiscard]] std::string message() const;

  friend bool operator==(const KeyMaterialError&, const KeyMaterialError&) = default;
};

// The same text as error.message().
[[nodiscard]] std::string display_key_material_error(const KeyMaterialError& error);

}  // namespace tavoro::core
