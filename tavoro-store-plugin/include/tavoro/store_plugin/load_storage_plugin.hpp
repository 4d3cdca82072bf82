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
// "already registered". A path (a text holding "/") that does not lead, links followed, to a
// regular file fails with Load naming the path and what it leads to, before the loader opens it;
// a name without "/" is searched for by the loader. Synchronous; runs on the caller's thread and
// may wait on the file system and on the plugin's initialisation, so callers that must stay
// responsive release their own locks around it.
[[nodiscard]] std::expected<std::vector<std::string>, PluginLoadError> load_storage_plugin(
    const std::string& path);

}  // namespace tavoro::store_plugin
