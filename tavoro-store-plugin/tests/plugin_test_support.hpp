// Shared by the host's tests: the main test plugin's backend, running coroutines to their end,
// and checking that every object that crossed the boundary came back.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "abi_values.hpp"
#include "host_waker.hpp"
#include "tavoro/runtime/block_on.hpp"
#include "tavoro/store/registry.hpp"
#include "tavoro/store/store.hpp"
#include "tavoro/store_plugin/host_log_sink.hpp"
#include "tavoro/store_plugin/load_storage_plugin.hpp"
#include "tavoro/store_plugin/plugin_backend.hpp"
#include "test_plugin_hooks.h"

namespace tavoro::store_plugin::testing {

// Runs `op` on the runtime and waits for it; a hang ends the test program.
template <class T>
T run(asio::awaitable<T> op) {
  return runtime::block_on(std::move(op), std::chrono::seconds(60));
}

// The backend of kind "plugin-test", registered by loading the main test plugin (unless an
// earlier test loaded it already).
inline const PluginBackend& test_backend() {
  static const std::shared_ptr<store::Backend> backend = [] {
    (void)load_storage_plugin(TEST_PLUGIN_MAIN);
    return store::lookup_backend("plugin-test");
  }();
  return dynamic_cast<const PluginBackend&>(*backend);
}

// Opens a store of the main test plugin with the JSON configuration `config`.
inline store::SharedStore open_test_store(const std::string& config) {
  auto opened = run(test_backend().open_config_text(false, config));
  EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().message());
  return opened ? *opened : nullptr;
}

// The main test plugin's counts.
inline tavoro_test_plugin_counts plugin_counts() {
  void* library = dlopen(TEST_PLUGIN_MAIN, RTLD_NOW | RTLD_NOLOAD);
  void* entry = library ? dlsym(library, TAVORO_TEST_PLUGIN_COUNTS_ENTRY) : nullptr;
  tavoro_test_plugin_counts counts{};
  if (entry) reinterpret_cast<tavoro_test_plugin_counts_fn>(entry)(&counts);
  return counts;
}

namespace detail {

inline bool all_returned(const tavoro_test_plugin_counts& c) {
  return c.futures == 0 && c.wakers == 0 && c.stores == 0 && c.cursors == 0 && c.sinks == 0 &&
         c.buffers == 0 && live_waker_clones() == 0 && live_host_buffers() == 0 &&
         live_host_log_sinks() == 0;
}

}  // namespace detail

// Waits (a bounded while) until the plugin holds no future, waker, store, cursor, sink or buffer
// of ours and the host none of the plugin's, then checks that every count is zero.
inline void expect_everything_returned() {
  // Waking threads of the plugin and listing tasks finish a moment after the operations they
  // served; give them that moment.
  for (int i = 0; i < 5000 && !detail::all_returned(plugin_counts()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  tavoro_test_plugin_counts c = plugin_counts();
  EXPECT_EQ(c.futures, 0u);
  EXPECT_EQ(c.wakers, 0u);
  EXPECT_EQ(c.stores, 0u);
  EXPECT_EQ(c.cursors, 0u);
  EXPECT_EQ(c.sinks, 0u);
  EXPECT_EQ(c.buffers, 0u);
  EXPECT_EQ(live_waker_clones(), 0u);
  EXPECT_EQ(live_host_buffers(), 0u);
  EXPECT_EQ(live_host_log_sinks(), 0u);
}

}  // namespace tavoro::store_plugin::testing
