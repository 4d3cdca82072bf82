// A backend that a plugin offers, seen through the host's Backend interface.
#pragma once

#include <memory>
#include <string>

#include "tavoro/store/backend.hpp"
#include "tavoro/store/store.hpp"
#include "tavoro/store_abi/store_plugin.h"

namespace tavoro::store_plugin {

// Held by the registry for the life of the process once registered; dropped through the plugin's
// table only if registration refuses it.
class PluginBackend final : public store::Backend {
 public:
  // Takes ownership of `handle`; `kind` is the name the plugin reported when it was loaded.
  PluginBackend(tavoro_backend handle, std::string kind);
  ~PluginBackend() override;
  PluginBackend(const PluginBackend&) = delete;
  PluginBackend& operator=(const PluginBackend&) = delete;

  // The kind name the plugin reported when it was loaded.
  [[nodiscard]] std::string kind() const override { return kind_; }

  // The plugin's capabilities, unchanged.
  [[nodiscard]] store::BackendCapabilities capabilities() const override;

  // Call the plugin's open or open_existing with the configuration's compact JSON text
  // (config_to_json_text) and a new HostLogSink, and drive its future. Result: a PluginStore of
  // our kind. Failure text t: StoreError::backend_failed(kind, t). A panicked future throws
  // std::logic_error("FFI future panicked").
  store::StoreTask<store::SharedStore> open(store::BackendConfig config) override;
  store::StoreTask<store::SharedStore> open_existing(store::BackendConfig config) override;

  // As open (or, with `existing`, open_existing), for a configuration already in JSON text.
  store::StoreTask<store::SharedStore> open_config_text(bool existing, std::string config) const;

 private:
  tavoro_backend handle_;
  std::string kind_;
};

}  // namespace tavoro::store_plugin
