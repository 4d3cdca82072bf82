// The key manifest: the text record, kept in the root "keys:<database>", that names the
// key-encryption key of an encrypted database, lists its storage-key epochs with their wrapped
// keys, and lists the key of each protection class. Nothing in it is key material in the clear:
// storage keys are stored wrapped, class keys only by identity.
//
// Text format: UTF-8 lines split at LF (one CR before the LF is dropped; a final LF ends the
// last line), columns separated by single spaces, decimal numbers as ASCII digits with at most
// one leading "+" (a timestamp may instead start with "-"):
//
//   tavoro-keys-v<version>                      versions 0 and 1 are read
//   <key-encryption key identity>
//   <N>
//   <epoch> <kek_epoch> aes-256 <state> <timestamp> <basis> <live_objects> <wrapped key hex>
//   ...                                         N lines; state: active, retiring or retired
//   <M>
//   <class_id> <epoch> <key_id> [ignored columns...]
//   ...                                         M lines, then nothing more
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavoro/core/crypto_error.hpp"

#include "tavoro/store/store_error.hpp"

namespace tavoro::store {

// The newest manifest format this build reads.
inline constexpr std::uint32_t kKeyManifestFormat = 1;

enum class StorageKeyState : std::uint8_t { Active = 0, Retiring = 1, Retired = 2 };

struct StorageKeyEntry {
  std::uint32_t epoch = 0;
  std::uint32_t kek_epoch = 0;  // epoch of the key-encryption key that wrapped this key
  StorageKeyState state = StorageKeyState::Active;
  std::int64_t timestamp = 0;
  std::uint64_t basis = 0;         // the basis t from which the epoch is in use
  std::uint64_t live_objects = 0;  // live objects encrypted under the epoch
  std::vector<std::uint8_t> wrapped_key{};

  friend bool operator==(const StorageKeyEntry&, const StorageKeyEntry&) = default;
};

struct ClassKeyEntry {
  std::uint64_t class_id = 0;
  std::uint32_t epoch = 0;
  std::string key_id{};  // never empty

  friend bool operator==(const ClassKeyEntry&, const ClassKeyEntry&) = default;
};

struct KeyManifest {
  std::string key_encryption_key{};             // identity of the wrapping key; never empty
  std::vector<StorageKeyEntry> storage_keys{};  // in file order
  std::vector<ClassKeyEntry> class_keys{};      // in file order

  friend bool operator==(const KeyManifest&, const KeyManifest&) = default;
};

// The root that holds a database's key manifest: "keys:" followed by the name as given.
[[nodiscard]] std::string key_manifest_root_name(std::string_view database);

// Parses a manifest and validates it, stopping at the first defect. Fails with
// too_new for a format above kKeyManifestFormat, unsupported_algorithm for an algorithm column
// other than "aes-256", storage_key_unavailable (empty key identity) for an empty
// key-encryption key or class key id, and invalid for every other defect. Returns nothing
// partial. Never allocates by a count read from the text.
[[nodiscard]] std::expected<KeyManifest, StoreError> parse_key_manifest(
    std::span<const std::uint8_t> bytes);

// Checks the order and states of a parsed manifest: storage-key epochs strictly ascending and
// their bases never decreasing, class ids strictly ascending, and, when there are storage keys,
// exactly one of them active. Fails with invalid naming the first violation.
[[nodiscard]] std::expected<void, StoreError> validate_key_manifest(const KeyManifest& manifest);

// Hexadecimal digits, two per byte, high digit first, either case; the empty text gives no
// bytes. Returns nothing for an odd length or any other character.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> decode_hex_key(std::string_view text);

}  // namespace tavoro::store
