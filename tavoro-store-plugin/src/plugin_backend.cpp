/*
 * Presents a plugin's backend object as a host Backend. The handle is owned from construction to
 * destruction, and each operation is looked up in its table when called. Both ways of opening turn
 * the configuration into JSON text and meet in open_config_text, which drives the plugin's future
 * and wraps the resulting store.
 */
#include "tavoro/store_plugin/plugin_backend.hpp"

#include <utility>

#include "abi_values.hpp"
#include "future_driver.hpp"
#include "plugin_operation.hpp"
#include "plugin_result.hpp"
#include "tavoro/store_plugin/host_log_sink.hpp"
#include "tavoro/store_plugin/plugin_store.hpp"

namespace tavoro::store_plugin {

PluginBackend::PluginBackend(tavoro_backend handle, std::string kind)
    : handle_(handle), kind_(std::move(kind)) {}

PluginBackend::~PluginBackend() {
  drop_plugin_object(handle_);
}

store::BackendCapabilities PluginBackend::capabilities() const {
  tavoro_backend_capabilities abi = plugin_operation(
      handle_.vtable, &tavoro_backend_vtable::capabilities, "Backend", "capabilities")(handle_.obj);
  // Passed on as the plugin reported them, whatever the values.
  return store::BackendCapabilities{static_cast<store::LogPlacement>(abi.log_placement),
                                    abi.direct_access != 0};
}

store::StoreTask<store::SharedStore> PluginBackend::open(store::BackendConfig config) {
  co_return co_await open_config_text(false, store::config_to_json_text(config));
}

store::StoreTask<store::SharedStore> PluginBackend::open_existing(store::BackendConfig config) {
  co_return co_await open_config_text(true, store::config_to_json_text(config));
}

store::StoreTask<store::SharedStore> PluginBackend::open_config_text(bool existing,
                                                                     std::string config) const {
  // The backend lives in the registry until the process ends, so its object outlives the future.
  auto result = co_await drive_future<tavoro_future_store, tavoro_result_store>([&] {
    // The operation is looked up before its arguments are made, so a missing one throws before a
    // text buffer or log sink exists that nobody would free.
    auto open = existing ? plugin_operation(handle_.vtable, &tavoro_backend_vtable::open_existing,
                                            "Backend", "open_existing")
                         : plugin_operation(handle_.vtable, &tavoro_backend_vtable::open, "Backend",
                                            "open");
    return open(handle_.obj, host_text(config), new_host_log_sink(kind_));
  });
  // The failure is taken first; u.ok is read only when there is none.
  if (auto failure = take_failure(result))
    co_return std::unexpected(backend_failed(kind_, *failure));
  // The new PluginStore takes over the plugin's store object. It has to come from
  // std::make_shared, since its operations hold it through shared_from_this.
  co_return std::make_shared<PluginStore>(kind_, result.u.ok);
}

}  // namespace tavoro::store_plugin
