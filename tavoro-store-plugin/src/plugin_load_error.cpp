#include "tavoro/store_plugin/plugin_load_error.hpp"

#include "tavoro/core/message.hpp"

namespace tavoro::store_plugin {
namespace {

struct Render {
  std::string operator()(const PluginLoadError::Load& e) const {
    return core::render_message("cannot load storage plugin {}: {}", e.path, e.reason);
  }
  std::string operator()(const PluginLoadError::AbiMismatch& e) const {
    return core::render_message("storage plugin ABI mismatch: host is v{}, plugin is v{}", e.host,
                                e.plugin);
  }
  std::string operator()(const PluginLoadError::NoBackends&) const {
    return "storage plugin exported no backends";
  }
  std::string operator()(const PluginLoadError::Registry& e) const { return e.error.message(); }
};

}  // namespace

std::string PluginLoadError::message() const {
  return std::visit(Render{}, payload);
}

}  // namespace tavoro::store_plugin
