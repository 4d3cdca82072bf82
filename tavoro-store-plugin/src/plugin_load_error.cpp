/*
 * Turns a refused plugin load into one line of text, worded by the kind of failure; a registry
 * failure keeps the registry's own message, and a kind outside the listed cases gives an empty
 * string.
 */
#include "tavoro/store_plugin/plugin_load_error.hpp"

#include "tavoro/core/message.hpp"

namespace tavoro::store_plugin {

std::string PluginLoadError::message() const {
  switch (kind) {
    case Kind::Load:
      return core::render_message("cannot load storage plugin {}: {}", path, reason);
    case Kind::AbiMismatch:
      return core::render_message("storage plugin ABI mismatch: host is v{}, plugin is v{}", host,
                                  plugin);
    case Kind::NoBackends:
      return "storage plugin exported no backends";
    case Kind::Registry:
      return registry.message();
  }
  return {};
}

}  // namespace tavoro::store_plugin
