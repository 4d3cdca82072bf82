// The log sink through which plugins report diagnostics: one for every open and open_existing
// call, owned by the plugin from then on.
#pragma once

#include <cstdint>
#include <string>

#include "tavoro/store_abi/store_plugin.h"

namespace tavoro::store_plugin {

// The diagnostics target of every event a plugin logs.
inline constexpr const char* kPluginLogTarget = "tavoro_store_plugin";

class HostLogSink {
 public:
  explicit HostLogSink(std::string kind) : kind_(std::move(kind)) {}

  // Emits one diagnostic event at the level the plugin gave (debug 0, info 1, warn 2, error 3;
  // anything higher counts as error) with target kPluginLogTarget, the message as its text, and
  // the fields message, backend (our kind) and fields, in that order. Thread-safe; keeps no state.
  void event(std::uint8_t level, std::string message, std::string fields) const;

  [[nodiscard]] const std::string& kind() const { return kind_; }

 private:
  std::string kind_;
};

// A new sink for a plugin with the backend's `kind`. The plugin owns it and drops it through its
// table; a failure inside its event handling ends the process rather than unwinding into the
// plugin.
[[nodiscard]] tavoro_log_sink new_host_log_sink(std::string kind);

// Sinks handed to plugins and not yet dropped by them. For tests.
[[nodiscard]] std::uint64_t live_host_log_sinks();

}  // namespace tavoro::store_plugin
