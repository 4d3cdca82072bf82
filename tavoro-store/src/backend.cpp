/*
 * Opens stores for two backends, one in memory and one on the filesystem, from a JSON
 * configuration. The filesystem paths first turn the configuration into a typed root path, then
 * hand that path to FilesystemStore, and a failure at either step comes back as a StoreError
 * value. Opening an existing store is stricter than opening one: memory refuses it outright, and
 * the filesystem requires the directory layout to be there already.
 */
#include "tavoro/store/backend.hpp"

#include <system_error>

#include "tavoro/core/message.hpp"
#include "tavoro/store/filesystem_store.hpp"
#include "tavoro/store/memory_store.hpp"

namespace tavoro::store {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFilesystemKind = "filesystem";

StoreError invalid_filesystem_config(std::string message) {
  return StoreError::invalid_configuration(kFilesystemKind, std::move(message));
}

// What an unexpected JSON value is, for configuration messages.
std::string describe_json(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return core::render_message("boolean {}", value.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // For a root of 5 the caller's message reads "invalid type: number 5, expected path string".
      return core::render_message("number {}", config_to_json_text(value));
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    default:
      return "value";
  }
}

bool is_existing_directory(const fs::path& path) {
  std::error_code ec;  // anything that cannot be examined counts as missing
  return fs::is_directory(path, ec);
}

StoreResult<SharedStore> open_filesystem_store(const fs::path& root) {
  auto store = FilesystemStore::open(root);
  if (!store) return std::unexpected(std::move(store).error());
  return SharedStore(std::move(*store));
}

}  // namespace

// Gives compact, single-line JSON; invalid UTF-8 in a string is replaced, where the default
// handler would throw.
std::string config_to_json_text(const BackendConfig& config) {
  return config.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

StoreTask<SharedStore> MemoryBackend::open(BackendConfig) {
  co_return SharedStore(std::make_shared<MemoryStore>());
}

// Each open makes a new MemoryStore, so there is no earlier one to find again.
StoreTask<SharedStore> MemoryBackend::open_existing(BackendConfig) {
  co_return std::unexpected(StoreError::backend_not_available("memory"));
}

std::expected<FilesystemConfig, StoreError> read_filesystem_config(const BackendConfig& config) {
  // A configuration that is not an object takes the end iterator and so is reported as a missing
  // `root`.
  auto root = config.is_object() ? config.find("root") : config.end();
  if (root == config.end()) {
    return std::unexpected(invalid_filesystem_config("missing field `root`"));
  }
  if (!root->is_string()) {
    return std::unexpected(invalid_filesystem_config(core::render_message(
        "invalid type: {}, expected {}", describe_json(*root), "path string")));
  }
  return FilesystemConfig{fs::path(root->get<std::string>())};
}

// The configuration is taken by value so that it lives in the coroutine frame until the lazy task
// runs.
StoreTask<SharedStore> FilesystemBackend::open(BackendConfig config) {
  auto settings = read_filesystem_config(config);
  if (!settings) co_return std::unexpected(std::move(settings).error());
  co_return open_filesystem_store(settings->root);
}

StoreTask<SharedStore> FilesystemBackend::open_existing(BackendConfig config) {
  auto settings = read_filesystem_config(config);
  if (!settings) co_return std::unexpected(std::move(settings).error());
  const fs::path& root = settings->root;
  // Both subdirectories must exist before the store is opened; a lone `blobs` still fails, with
  // the root in the error.
  if (!is_existing_directory(root / "blobs") || !is_existing_directory(root / "roots")) {
    co_return std::unexpected(StoreError::local_storage_unreachable(root));
  }
  co_return open_filesystem_store(root);
}

}  // namespace tavoro::store
