// A backend that a plugin offers, seen through the host's Backend interface.
#pragma once

#include <memory>
#include <string>

#include "tavoro/store/store.hpp"
#include "tavoro/store_abi/store_plugin.h"

namespace tavoro::store_plugin {

// Held by the registry for the life of the process once registered; dropped through the plugin's
// table only if registration refuses it.
class PluginBackend final {
 public:
  // Takes ownership of `handle`; `kind` is the name the plugin reported when it was loaded.
  PluginBackend(tavoro_backend handle, std::string kind);
  ~PluginBackend();
  PluginBackend(const PluginBackend&) = delete;
  PluginBackend& operator=(const PluginBackend&) = delete;

  [[nodiscard]] const std::string& kind() const { return kind_; }

  // The plugin's capabilities, unchanged.
  [[nodiscard]] tavoro_backend_capabilities abi_capabilities() const;

  // Calls the plugin's open (or, with `existing`, open_existing) with the configuration's compact
  // JSON text and a new HostLogSink, and drives its future. Result: a PluginStore of our kind.
  // Failure text t: StoreError::BackendFailed {kind, t}. A panicked future throws
  // std::logic_error("FFI future panicked").
  store::StoreTask<store::SharedStore> open_config_text(bool existing, std::string config) const;

 private:
  tavoro_backend handle_;
  std::string kind_;
};

}  // namespace tavoro::store_plugin
