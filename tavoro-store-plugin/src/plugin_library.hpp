// Opening a plugin library and checking its root module before any of it is used.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tavoro/store_abi/store_plugin.h"

namespace tavoro::store_plugin {

// Opens the shared library at `path` (it stays loaded for the life of the process, whatever
// follows), after checking that a path holding "/" leads, links followed, to a regular file (a
// FIFO, device or directory is refused before the loader sees it), finds its exported entry, checks
// the library header, the root module's declared version and its recorded layouts, and initialises
// the module: once per library, so loading the same library again gives the module initialised the
// first time. Result: the root module. Failure: the text that says why, for the loading error.
[[nodiscard]] std::expected<const tavoro_store_plugin_module*, std::string> open_plugin_library(
    const std::string& path);

// Whether a library built against interface version `declared` (major.minor.patch) may be used by
// this host: equal majors, and while the major is 0 a minor no lower than ours. Patch is ignored.
[[nodiscard]] bool declared_version_fits(std::string_view declared);

// The first difference between the plugin's recorded layouts and the host's, described; none when
// they agree entry for entry.
[[nodiscard]] std::optional<std::string> layout_difference(
    std::span<const tavoro_abi_layout> plugin);

}  // namespace tavoro::store_plugin
