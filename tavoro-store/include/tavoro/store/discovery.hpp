// Storage discovery: turning the transactor's description of its storage into the backend kind
// and configuration that open the same store from this process.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "tavoro/store/registry.hpp"
#include "tavoro/store/storage_connection.hpp"

namespace tavoro::store {

// What opens a transactor's store here: a registered backend kind and its configuration.
struct StorageDescriptor {
  std::string kind;
  BackendConfig config;
};

// Why a storage description cannot be used from this process. The caller chooses the wording of
// NoBackend and wraps the texts of the other two.
struct DescriptorError {
  enum class Kind : std::uint8_t {
    NoBackend = 0,      // the description names no backend
    Unsupported = 1,    // `message` says why the kind cannot be used here
    InvalidConfig = 2,  // `backend` is the kind, `message` what is wrong with its configuration
  };
  Kind kind = Kind::NoBackend;
  std::string backend;
  std::string message;

  [[nodiscard]] static DescriptorError no_backend() { return {}; }
  [[nodiscard]] static DescriptorError unsupported(std::string message) {
    return {Kind::Unsupported, {}, std::move(message)};
  }
  [[nodiscard]] static DescriptorError invalid_config(std::string backend, std::string message) {
    return {Kind::InvalidConfig, std::move(backend), std::move(message)};
  }

  friend bool operator==(const DescriptorError&, const DescriptorError&) = default;
};

// The descriptor of `storage`: the kind and JSON configuration of each backend case (the
// filesystem root is the data directory's "store" subdirectory; S3's empty optional texts and a
// non-positive expiry become null; a plugin's config_json must be a JSON object). Checks in this
// order: no backend set; memory storage (never reachable from here); missing S3 credentials; the
// plugin configuration; the kind registered in the backend registry. No I/O.
[[nodiscard]] std::expected<StorageDescriptor, DescriptorError> descriptor_from_storage_info(
    const StorageConnection& storage);

// The same against `registry` instead of the process's registry.
[[nodiscard]] std::expected<StorageDescriptor, DescriptorError> descriptor_from_storage_info(
    const StorageConnection& storage, const BackendRegistry& registry);

// `value` as a backend configuration when it is a JSON object; else the message "storage
// configuration must be a JSON object".
[[nodiscard]] std::expected<BackendConfig, std::string> storage_config_object(nlohmann::json value);

}  // namespace tavoro::store
