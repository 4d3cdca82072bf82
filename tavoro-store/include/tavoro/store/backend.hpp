// Kinds of storage that open stores from a JSON configuration.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "tavoro/store/store.hpp"

namespace tavoro::store {

// Where a kind of storage keeps the transaction log; reported, never acted on here.
enum class LogPlacement : std::uint8_t { Memory = 0, Filesystem = 1, RootStore = 2 };

struct BackendCapabilities {
  LogPlacement log_placement;
  bool direct_access;

  friend bool operator==(const BackendCapabilities&, const BackendCapabilities&) = default;
};

// The configuration of one store: a JSON object, its keys in ascending byte order.
using BackendConfig = nlohmann::json;

// The configuration as compact JSON text: no blanks or line breaks, keys in ascending order.
// Text that is not valid UTF-8 is written with replacement characters. Never fails.
[[nodiscard]] std::string config_to_json_text(const BackendConfig& config);

// A kind of storage. Shared by reference counting and usable from any thread.
class Backend {
 public:
  virtual ~Backend() = default;

  // The kind name, such as "memory".
  [[nodiscard]] virtual std::string kind() const = 0;
  [[nodiscard]] virtual BackendCapabilities capabilities() const = 0;

  // A store of this kind, creating whatever storage is missing.
  virtual StoreTask<SharedStore> open(BackendConfig config) = 0;

  // A store on storage of this kind that must already exist.
  virtual StoreTask<SharedStore> open_existing(BackendConfig config) = 0;
};

// "memory": each open gives a new, empty MemoryStore (the configuration is not read); there is no
// existing memory storage to open, so open_existing fails with BackendNotAvailable.
class MemoryBackend final : public Backend {
 public:
  [[nodiscard]] std::string kind() const override { return "memory"; }
  [[nodiscard]] BackendCapabilities capabilities() const override {
    return {LogPlacement::Memory, false};
  }
  StoreTask<SharedStore> open(BackendConfig config) override;
  StoreTask<SharedStore> open_existing(BackendConfig config) override;
};

// The configuration of the "filesystem" kind: the store's directory.
struct FilesystemConfig {
  std::filesystem::path root;
};

// Reads the key "root", which must hold a string; other keys are ignored. Fails with
// InvalidConfiguration for "filesystem" when it is missing or not a string.
[[nodiscard]] std::expected<FilesystemConfig, StoreError> read_filesystem_config(
    const BackendConfig& config);

// "filesystem": open creates the directory tree as needed (FilesystemStore::open); open_existing
// requires root/blobs and root/roots to be directories (following links), else it fails with
// LocalStorageUnreachable. Both run in their first resumption, on the calling thread.
class FilesystemBackend final : public Backend {
 public:
  [[nodiscard]] std::string kind() const override { return "filesystem"; }
  [[nodiscard]] BackendCapabilities capabilities() const override {
    return {LogPlacement::Filesystem, true};
  }
  StoreTask<SharedStore> open(BackendConfig config) override;
  StoreTask<SharedStore> open_existing(BackendConfig config) override;
};

}  // namespace tavoro::store
