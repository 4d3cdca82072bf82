// The error of every store, backend and stored-format reader.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "tavoro/core/crypto_error.hpp"
#include "tavoro/store/blob_id.hpp"

namespace tavoro::store {

// In the order of StoreError::Payload's alternatives; other layers refer to the numbers.
enum class StoreErrorKind : std::uint8_t {
  Io = 0,
  RootCasFailed = 1,
  DigestMismatch = 2,
  MissingReachableBlob = 3,
  StorageKeyEpochUnavailable = 4,
  BlobIdMismatch = 5,
  EncryptionFailed = 6,
  StorageKeyUnavailable = 7,
  NoStorageKeyConfigured = 8,
  InvalidKeyManifest = 9,
  KeyManifestTooNew = 10,
  UnsupportedAlgorithm = 11,
  EpochsExhausted = 12,
  InvalidRootName = 13,
  BlockingTaskFailed = 14,
  BackendNotAvailable = 15,
  InvalidConfiguration = 16,
  BackendFailed = 17,
  LocalStorageUnreachable = 18,
};

struct StoreError {
  // A failure of the operating system: its error value and text. `change_in_place` is set when
  // the operation's change was made and is visible (a blob or root written, a root removed) but
  // flushing it to stable storage failed, so a crash may still lose it; a caller must not redo
  // the change as if it had not happened.
  struct Io {
    std::error_code code;
    std::string text;
    bool change_in_place = false;
  };
  struct RootCasFailed {
    std::optional<Bytes> expected;
    std::optional<Bytes> actual;
  };
  struct DigestMismatch {
    BlobId id;
  };
  struct MissingReachableBlob {
    BlobId id;
  };
  struct StorageKeyEpochUnavailable {
    std::uint32_t epoch;
  };
  struct BlobIdMismatch {
    BlobId expected;
    BlobId returned;
  };
  struct EncryptionFailed {
    core::CryptoError error;
  };
  struct StorageKeyUnavailable {
    core::KeyMaterialError error;
  };
  struct NoStorageKeyConfigured {
    std::string database;
    std::string key_id;
  };
  struct InvalidKeyManifest {
    std::string message;
  };
  struct KeyManifestTooNew {
    std::uint32_t found;
    std::uint32_t supported;
  };
  struct UnsupportedAlgorithm {
    std::string algorithm;
  };
  struct EpochsExhausted {};
  struct InvalidRootName {
    std::string name;
  };
  struct BlockingTaskFailed {
    std::string message;
  };
  struct BackendNotAvailable {
    std::string kind;
  };
  struct InvalidConfiguration {
    std::string kind;
    std::string message;
  };
  struct BackendFailed {
    std::string kind;
    std::string message;
  };
  struct LocalStorageUnreachable {
    std::filesystem::path path;
  };

  using Payload = std::variant<Io, RootCasFailed, DigestMismatch, MissingReachableBlob,
                               StorageKeyEpochUnavailable, BlobIdMismatch, EncryptionFailed,
                               StorageKeyUnavailable, NoStorageKeyConfigured, InvalidKeyManifest,
                               KeyManifestTooNew, UnsupportedAlgorithm, EpochsExhausted,
                               InvalidRootName, BlockingTaskFailed, BackendNotAvailable,
                               InvalidConfiguration, BackendFailed, LocalStorageUnreachable>;

  Payload payload;

  [[nodiscard]] StoreErrorKind kind() const { return static_cast<StoreErrorKind>(payload.index()); }

  // The fixed text of the variant. Never fails.
  [[nodiscard]] std::string message() const;

  // An Io error from an error value of the operating system, with its own text.
  [[nodiscard]] static StoreError io(std::error_code code);
};

// The kind of an Io error that is no failure of the operating system (stored data that does not
// parse, for one): the one value of a category of its own, named "other".
[[nodiscard]] std::error_code other_io_error();

}  // namespace tavoro::store
