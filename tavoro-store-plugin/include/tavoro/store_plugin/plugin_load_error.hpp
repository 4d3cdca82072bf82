// Why a storage plugin could not be loaded.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "tavoro/store/registry.hpp"

namespace tavoro::store_plugin {

enum class PluginLoadErrorKind : std::uint8_t { Load, AbiMismatch, NoBackends, Registry };

struct PluginLoadError {
  // The library could not be opened, or its entry, header, version or layouts did not fit, or
  // its module could not be initialised: the path and the reason.
  struct Load {
    std::string path;
    std::string reason;
  };
  // The module implements another revision of the operation tables.
  struct AbiMismatch {
    std::uint32_t host = 1;
    std::uint32_t plugin = 0;
  };
  struct NoBackends {};
  // The registry refused the plugin's backends; none of them was registered.
  struct Registry {
    store::RegistryError error;
  };

  std::variant<Load, AbiMismatch, NoBackends, Registry> payload;

  [[nodiscard]] PluginLoadErrorKind kind() const {
    return static_cast<PluginLoadErrorKind>(payload.index());
  }

  // "cannot load storage plugin {}: {}", "storage plugin ABI mismatch: host is v{}, plugin is
  // v{}", "storage plugin exported no backends", or the registry error's own message.
  [[nodiscard]] std::string message() const;
};

}  // namespace tavoro::store_plugin
