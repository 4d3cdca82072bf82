// Loading a storage plugin library and registering the backends it offers.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "tavoro/store_plugin/plugin_load_error.hpp"

namespace tavoro::store_plugin {

// Opens the library at `path` with the system's dynamic loader (it is never unloaded, also when a
// later check fails), checks it, wraps every backend its module offers as a PluginBackend and
// registers them all in the process's backend registry in one batch: all or none.
// Result: the kind names, in the order the plugin gave its backends. Failure: PluginLoadError;
// nothing is registered then. Loading a library a second time fails with the registry's
// "already registered". Synchronous; runs on the caller's thread.
[[nodiscard]] std::expected<std::vector<std::string>, PluginLoadError> load_storage_plugin(
    const std::string& path);

}  // namespace tavoro::store_plugin
