#include "plugin_library.hpp"

#include <dlfcn.h>
#include <sys/stat.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>

#include "tavoro/core/message.hpp"

namespace tavoro::store_plugin {
namespace {

using core::render_message;

TAVORO_STORE_ABI_DEFINE_LAYOUTS(kHostLayouts);

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
};

// Reads three unsigned decimal numbers separated by "."; the patch must be there but is unused.
std::optional<Version> parse_version(std::string_view text) {
  std::uint64_t parts[3] = {0, 0, 0};
  const char* at = text.data();
  const char* end = text.data() + text.size();
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (at == end || *at != '.') return std::nullopt;
      ++at;
    }
    auto [next, ec] = std::from_chars(at, end, parts[i]);
    if (ec != std::errc{} || next == at) return std::nullopt;
    at = next;
  }
  if (at != end) return std::nullopt;
  return Version{parts[0], parts[1]};
}

std::string_view text_or_empty(const char* text) {
  return text ? std::string_view(text) : "";
}

std::string describe(const tavoro_abi_layout& entry) {
  return render_message("offset {}, size {}, align {}", entry.offset, entry.size, entry.align);
}

std::string entry_name(const tavoro_abi_layout& entry) {
  std::string_view field = text_or_empty(entry.field);
  if (field.empty()) return std::string(text_or_empty(entry.type));
  return render_message("{}.{}", text_or_empty(entry.type), field);
}

std::optional<std::string> entry_difference(const tavoro_abi_layout& plugin,
                                            const tavoro_abi_layout& host) {
  if (text_or_empty(plugin.package) != host.package ||
      !declared_version_fits(text_or_empty(plugin.package_version))) {
    return render_message("the layout of {} comes from package {} {}, not {} {}",
                          entry_name(plugin), text_or_empty(plugin.package),
                          text_or_empty(plugin.package_version), host.package,
                          host.package_version);
  }
  if (text_or_empty(plugin.type) != host.type || text_or_empty(plugin.field) != host.field) {
    return render_message("the layouts record {} where the host has {}", entry_name(plugin),
                          entry_name(host));
  }
  if (plugin.offset != host.offset || plugin.size != host.size || plugin.align != host.align) {
    return render_message("the layout of {} differs (plugin: {}; host: {})", entry_name(host),
                          describe(plugin), describe(host));
  }
  return std::nullopt;
}

// Finds the header through the exported entry and checks it, up to but not including init.
std::expected<const tavoro_library_header*, std::string> checked_header(void* library) {
  void* entry = dlsym(library, TAVORO_STORE_PLUGIN_ENTRY);
  if (!entry) {
    return std::unexpected(
        render_message("the library does not export {}", TAVORO_STORE_PLUGIN_ENTRY));
  }
  auto root = reinterpret_cast<tavoro_store_plugin_root_fn>(entry);
  const tavoro_library_header* header = root();
  if (!header || header->magic != TAVORO_STORE_PLUGIN_MAGIC ||
      header->header_size < sizeof(tavoro_library_header)) {
    return std::unexpected(std::string("the library header is not a storage plugin header"));
  }
  std::string_view name = text_or_empty(header->module_name);
  if (name != TAVORO_STORE_PLUGIN_MODULE_NAME) {
    return std::unexpected(render_message("the library's root module is \"{}\", not \"{}\"", name,
                                          TAVORO_STORE_PLUGIN_MODULE_NAME));
  }
  std::string_view version = text_or_empty(header->module_version);
  if (!declared_version_fits(version)) {
    return std::unexpected(
        render_message("module \"{}\" version {} is not compatible with version {}", name, version,
                       TAVORO_STORE_ABI_VERSION));
  }
  if (!header->layouts)
    return std::unexpected(render_message("module \"{}\" records no layouts", name));
  std::optional<std::string> difference =
      layout_difference(std::span<const tavoro_abi_layout>(header->layouts, header->layout_count));
  if (difference) return std::unexpected(render_message("module \"{}\": {}", name, *difference));
  return header;
}

std::string_view file_type_name(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "a special file";
}

// Why `path` cannot be a library file, if it plainly cannot. The loader would wait for ever on a
// FIFO for a writer, and read a device as if it held a library; so whatever the path leads to,
// links followed (naming a link to the library is as good as naming the library), must be a
// regular file. A name without "/" is not a path but a name the loader searches for itself, and
// a path that leads nowhere is left to the loader to report.
std::optional<std::string> not_a_library_file(const std::string& path) {
  if (path.find('/') == std::string::npos) return std::nullopt;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || S_ISREG(info.st_mode)) return std::nullopt;
  return render_message("the path names {}, not a regular file", file_type_name(info.st_mode));
}

// Initialises each library's module once; loading a library again finds it here.
const tavoro_store_plugin_module* initialised_module(const tavoro_library_header* header) {
  static std::mutex mutex;
  static std::map<const tavoro_library_header*, const tavoro_store_plugin_module*> modules;
  std::lock_guard lock(mutex);
  auto [it, fresh] = modules.try_emplace(header, nullptr);
  if (fresh || !it->second) it->second = header->init ? header->init() : nullptr;
  return it->second;
}

}  // namespace

bool declared_version_fits(std::string_view declared) {
  std::optional<Version> plugin = parse_version(declared);
  std::optional<Version> host = parse_version(TAVORO_STORE_ABI_VERSION);
  if (!plugin || plugin->major != host->major) return false;
  return host->major != 0 || plugin->minor >= host->minor;
}

std::optional<std::string> layout_difference(std::span<const tavoro_abi_layout> plugin) {
  std::span<const tavoro_abi_layout> host(kHostLayouts);
  for (std::size_t i = 0; i < plugin.size() && i < host.size(); ++i) {
    if (auto difference = entry_difference(plugin[i], host[i])) return difference;
  }
  if (plugin.size() != host.size()) {
    return render_message("the plugin records {} layout entries, the host {}", plugin.size(),
                          host.size());
  }
  return std::nullopt;
}

std::expected<const tavoro_store_plugin_module*, std::string> open_plugin_library(
    const std::string& path) {
  // The file could still be swapped between this look and the loader's open; callers that must
  // not stop meanwhile (the interpreter) load without holding their own locks.
  if (auto refused = not_a_library_file(path)) return std::unexpected(std::move(*refused));
  // Never closed: the library's code stays in use by the backends it registers, and a failed
  // check leaves it loaded too.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* reason = dlerror();
    return std::unexpected(std::string(reason ? reason : "the library could not be opened"));
  }
  auto header = checked_header(library);
  if (!header) return std::unexpected(std::move(header.error()));
  const tavoro_store_plugin_module* module = initialised_module(*header);
  if (!module) {
    return std::unexpected(
        render_message("module \"{}\" could not be initialised", TAVORO_STORE_PLUGIN_MODULE_NAME));
  }
  return module;
}

}  // namespace tavoro::store_plugin
