// Why a storage plugin could not be loaded.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "tavoro/store/registry.hpp"

namespace tavoro::store_plugin {

// The numeric values are the kinds' stable tags.
enum class PluginLoadErrorKind : std::uint8_t {
  // The library could not be opened, or its entry, header, version or layouts did not fit, or
  // its module could not be initialised: `path` and `reason`.
  Load = 0,
  // The module implements another revision of the operation tables: `host`, `plugin`.
  AbiMismatch = 1,
  NoBackends = 2,
  // The registry refused the plugin's backends (none of them was registered): `registry`.
  Registry = 3,
};

// A kind and the fields its message needs; fields that the kind does not name stay empty.
struct PluginLoadError {
  using Kind = PluginLoadErrorKind;

  Kind kind = Kind::Load;
  std::string path{};
  std::string reason{};
  std::uint32_t host = 0;
  std::uint32_t plugin = 0;
  store::RegistryError registry{};

  [[nodiscard]] static PluginLoadError load(std::string path, std::string reason) {
    return {.kind = Kind::Load, .path = std::move(path), .reason = std::move(reason)};
  }
  [[nodiscard]] static PluginLoadError abi_mismatch(std::uint32_t host, std::uint32_t plugin) {
    return {.kind = Kind::AbiMismatch, .host = host, .plugin = plugin};
  }
  [[nodiscard]] static PluginLoadError no_backends() { return {.kind = Kind::NoBackends}; }
  [[nodiscard]] static PluginLoadError registry_refused(store::RegistryError error) {
    return {.kind = Kind::Registry, .registry = std::move(error)};
  }

  // "cannot load storage plugin {}: {}", "storage plugin ABI mismatch: host is v{}, plugin is
  // v{}", "storage plugin exported no backends", or the registry error's own message.
  [[nodiscard]] std::string message() const;
};

}  // namespace tavoro::store_plugin
