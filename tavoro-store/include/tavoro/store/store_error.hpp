// The error of every store, backend and stored-format reader.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "tavoro/core/crypto_error.hpp"
#include "tavoro/store/blob_id.hpp"

namespace tavoro::store {

// The numeric values are the kinds' stable tags; other layers refer to the numbers.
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

// The error value of an I/O failure that the operating system did not report (malformed stored
// data); its category is named "other".
[[nodiscard]] std::error_code other_io_error();

// A failure of the operating system: its error value (an errno value or a portable std::errc
// condition) and its full text.
struct IoError {
  std::error_code code;
  std::string text;
  // Set when the operation's change was made and is visible (a blob or root written, a root
  // removed) but flushing it to stable storage failed, so a crash may still lose it; a caller
  // must not redo the change as if it had not happened.
  bool change_in_place = false;

  friend bool operator==(const IoError&, const IoError&) = default;
};

// A kind and the fields its message needs; fields that the kind does not name stay empty.
struct StoreError {
  using Kind = StoreErrorKind;

  Kind kind = Kind::Io;
  std::error_code code{};  // Io: the operating system's error value (its text is `detail`)
  // RootCasFailed: the root value expected and the one found (none: no root).
  std::optional<Bytes> expected_root{};
  std::optional<Bytes> actual_root{};
  // DigestMismatch, MissingReachableBlob: the blob; BlobIdMismatch: the id expected.
  std::optional<BlobId> id{};
  std::optional<BlobId> returned_id{};  // BlobIdMismatch: the id the store gave back
  // StorageKeyEpochUnavailable: the epoch; KeyManifestTooNew: the format found.
  std::uint32_t number = 0;
  std::uint32_t supported = 0;   // KeyManifestTooNew: the newest format read here
  core::CryptoError crypto{};    // EncryptionFailed
  core::KeyMaterialError key{};  // StorageKeyUnavailable
  // NoStorageKeyConfigured: the database; UnsupportedAlgorithm: the algorithm; InvalidRootName:
  // the root name; BackendNotAvailable, InvalidConfiguration, BackendFailed: the backend kind.
  std::string name{};
  std::string key_id{};  // NoStorageKeyConfigured
  // Io, InvalidKeyManifest, BlockingTaskFailed, InvalidConfiguration, BackendFailed: what went
  // wrong.
  std::string detail{};
  std::filesystem::path path{};  // LocalStorageUnreachable
  bool change_in_place = false;  // Io: as IoError::change_in_place
  // StorageKeyUnavailable: a key provider's own message, shown instead of `key` when set.
  std::optional<std::string> refusal{};

  // An Io error from an error value of the operating system, with its own text.
  [[nodiscard]] static StoreError io(std::error_code code);
  [[nodiscard]] static StoreError io(IoError error) {
    return {.kind = Kind::Io,
            .code = error.code,
            .detail = std::move(error.text),
            .change_in_place = error.change_in_place};
  }
  [[nodiscard]] static StoreError root_cas_failed(std::optional<Bytes> expected,
                                                  std::optional<Bytes> actual) {
    return {.kind = Kind::RootCasFailed,
            .expected_root = std::move(expected),
            .actual_root = std::move(actual)};
  }
  [[nodiscard]] static StoreError digest_mismatch(BlobId id) {
    return {.kind = Kind::DigestMismatch, .id = std::move(id)};
  }
  [[nodiscard]] static StoreError missing_reachable_blob(BlobId id) {
    return {.kind = Kind::MissingReachableBlob, .id = std::move(id)};
  }
  [[nodiscard]] static StoreError storage_key_epoch_unavailable(std::uint32_t epoch) {
    return {.kind = Kind::StorageKeyEpochUnavailable, .number = epoch};
  }
  [[nodiscard]] static StoreError blob_id_mismatch(BlobId expected, BlobId returned) {
    return {.kind = Kind::BlobIdMismatch,
            .id = std::move(expected),
            .returned_id = std::move(returned)};
  }
  [[nodiscard]] static StoreError encryption_failed(core::CryptoError error) {
    return {.kind = Kind::EncryptionFailed, .crypto = error};
  }
  [[nodiscard]] static StoreError storage_key_unavailable(core::KeyMaterialError error) {
    return {.kind = Kind::StorageKeyUnavailable, .key = std::move(error)};
  }
  // A storage key that an outside key provider refused, with the provider's own message.
  [[nodiscard]] static StoreError storage_key_refused(std::string message) {
    return {.kind = Kind::StorageKeyUnavailable, .refusal = std::move(message)};
  }
  [[nodiscard]] static StoreError no_storage_key_configured(std::string database,
                                                            std::string key_id) {
    return {.kind = Kind::NoStorageKeyConfigured,
            .name = std::move(database),
            .key_id = std::move(key_id)};
  }
  [[nodiscard]] static StoreError invalid_key_manifest(std::string message) {
    return {.kind = Kind::InvalidKeyManifest, .detail = std::move(message)};
  }
  [[nodiscard]] static StoreError key_manifest_too_new(std::uint32_t found,
                                                       std::uint32_t supported) {
    return {.kind = Kind::KeyManifestTooNew, .number = found, .supported = supported};
  }
  [[nodiscard]] static StoreError unsupported_algorithm(std::string algorithm) {
    return {.kind = Kind::UnsupportedAlgorithm, .name = std::move(algorithm)};
  }
  [[nodiscard]] static StoreError epochs_exhausted() { return {.kind = Kind::EpochsExhausted}; }
  [[nodiscard]] static StoreError invalid_root_name(std::string name) {
    return {.kind = Kind::InvalidRootName, .name = std::move(name)};
  }
  [[nodiscard]] static StoreError blocking_task_failed(std::string message) {
    return {.kind = Kind::BlockingTaskFailed, .detail = std::move(message)};
  }
  [[nodiscard]] static StoreError backend_not_available(std::string kind) {
    return {.kind = Kind::BackendNotAvailable, .name = std::move(kind)};
  }
  [[nodiscard]] static StoreError invalid_configuration(std::string kind, std::string message) {
    return {
        .kind = Kind::InvalidConfiguration, .name = std::move(kind), .detail = std::move(message)};
  }
  [[nodiscard]] static StoreError backend_failed(std::string kind, std::string message) {
    return {.kind = Kind::BackendFailed, .name = std::move(kind), .detail = std::move(message)};
  }
  [[nodiscard]] static StoreError local_storage_unreachable(std::filesystem::path path) {
    return {.kind = Kind::LocalStorageUnreachable, .path = std::move(path)};
  }

  // The fixed text of the kind. Never fails.
  [[nodiscard]] std::string message() const;

  friend bool operator==(const StoreError&, const StoreError&) = default;
};

}  // namespace tavoro::store
