/*
 * Loads a plugin library and registers the backends it offers, answering with their kinds. The
 * steps run from opening the library, through the interface version and the list of backends, to
 * the registry, and the first failure ends the load with its own PluginLoadError. Nothing reaches
 * the registry before the whole list has been wrapped.
 */
#include "tavoro/store_plugin/load_storage_plugin.hpp"

#include <memory>
#include <utility>

#include "abi_values.hpp"
#include "plugin_library.hpp"
#include "plugin_operation.hpp"
#include "tavoro/store/registry.hpp"
#include "tavoro/store_plugin/plugin_backend.hpp"

namespace tavoro::store_plugin {
namespace {

// Takes every backend of the list (each into a PluginBackend holding it, so that a refused batch
// drops them through their tables) and frees the list's storage.
std::vector<std::shared_ptr<store::Backend>> wrap_backends(const tavoro_backend_list& list) {
  std::vector<std::shared_ptr<store::Backend>> backends;
  for (std::size_t i = 0; i < list.len; ++i) {
    const tavoro_backend& handle = list.ptr[i];
    auto kind_of = plugin_operation(handle.vtable, &tavoro_backend_vtable::kind, "Backend", "kind");
    // The handle is copied into the PluginBackend, so it stays usable after the list's storage is
    // freed below.
    backends.push_back(std::make_shared<PluginBackend>(handle, take_text(kind_of(handle.obj))));
  }
  free_list_storage(list.owner, list.ptr, list.len, list.drop);
  return backends;
}

}  // namespace

std::expected<std::vector<std::string>, PluginLoadError> load_storage_plugin(
    const std::string& path) {
  auto module = open_plugin_library(path);
  if (!module) return std::unexpected(PluginLoadError::load(path, module.error()));
  const tavoro_store_plugin_module& root = **module;
  // Exact equality is required here, unlike the declared module version, where a differing patch
  // is accepted. It is tested before the backends operation is looked at.
  if (root.abi_version != TAVORO_STORE_PLUGIN_ABI_VERSION) {
    return std::unexpected(
        PluginLoadError::abi_mismatch(TAVORO_STORE_PLUGIN_ABI_VERSION, root.abi_version));
  }
  if (!root.backends) {
    return std::unexpected(
        PluginLoadError::load(path, "the root module has no backends operation"));
  }
  std::vector<std::shared_ptr<store::Backend>> backends = wrap_backends(root.backends());
  if (backends.empty()) return std::unexpected(PluginLoadError::no_backends());
  std::vector<std::string> kinds;
  // The kinds are collected now because registering moves the vector away.
  for (const auto& backend : backends)
    kinds.push_back(backend->kind());
  if (auto registered = store::register_backends(std::move(backends)); !registered) {
    return std::unexpected(PluginLoadError::registry_refused(registered.error()));
  }
  return kinds;
}

}  // namespace tavoro::store_plugin
