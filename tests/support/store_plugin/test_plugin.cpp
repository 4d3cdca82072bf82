// The test storage plugin: a library built from the interface header alone (and the BLAKE3 C
// sources for its ids). One source gives every variant; TEST_PLUGIN_VARIANT picks which:
//
//   0 main         kind "plugin-test": the in-memory store with its configured behaviours
//   1 abi-two      abi_version 2
//   2 no-backends  an empty list of backends
//   3 duplicate    two backends of kind "dup-kind"
//   4 overlap      kinds "overlap-new" and "plugin-test"
//   5 layout       a recorded layout that differs from the header's
//   6 old-version  built, it says, against interface version 0.0.9
//   7 newer-minor  built, it says, against interface version 0.2.0
//   8 gated        kind "gated-kind"; its initialisation waits at a gate the test opens
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "plugin_config.hpp"
#include "plugin_future.hpp"
#include "plugin_store.hpp"
#include "plugin_values.hpp"
#include "tavoro/store_abi/store_plugin.h"

#ifndef TEST_PLUGIN_VARIANT
#define TEST_PLUGIN_VARIANT 0
#endif

namespace tavoro_test_plugin {
namespace {

constexpr int kVariant = TEST_PLUGIN_VARIANT;

std::vector<std::string> variant_kinds() {
  switch (kVariant) {
    case 1:
      return {"abi-two"};
    case 2:
      return {};
    case 3:
      return {"dup-kind", "dup-kind"};
    case 4:
      return {"overlap-new", "plugin-test"};
    case 5:
      return {"layout-kind"};
    case 6:
      return {"old-version"};
    case 7:
      return {"newer-minor"};
    case 8:
      return {"gated-kind"};
    default:
      return {"plugin-test"};
  }
}

const char* declared_version() {
  if (kVariant == 6) return "0.0.9";
  if (kVariant == 7) return "0.2.0";
  return TAVORO_STORE_ABI_VERSION;
}

struct BackendObj {
  std::string kind;
};

tavoro_text backend_kind(void* obj) {
  return make_text(static_cast<BackendObj*>(obj)->kind);
}

tavoro_backend_capabilities backend_capabilities(void*) {
  return tavoro_backend_capabilities{TAVORO_LOG_PLACEMENT_ROOT_STORE, 1};
}

void drop_sink(tavoro_log_sink sink) {
  sink.vtable->drop(sink.obj);
  live().sinks.fetch_sub(1);
}

// The sink of an open in progress: dropped with the future unless a store took it.
struct PendingSink {
  explicit PendingSink(tavoro_log_sink s) : sink(s) { live().sinks.fetch_add(1); }
  ~PendingSink() {
    if (sink.vtable) drop_sink(sink);
  }
  tavoro_log_sink release() {
    tavoro_log_sink out = sink;
    sink = tavoro_log_sink{};
    return out;
  }
  tavoro_log_sink sink;
};

tavoro_result_store open_now(const std::string& text, bool create, PendingSink& sink) {
  std::optional<PluginConfig> config = read_plugin_config(text);
  if (!config) return failure<tavoro_result_store>("invalid configuration " + text);
  if (config->open_error) return failure<tavoro_result_store>(*config->open_error);
  std::shared_ptr<StoreData> data = find_store_data(config->name, create);
  if (!data) return failure<tavoro_result_store>("store " + config->name + " does not exist");
  if (config->log) log_event(sink.sink, TAVORO_LOG_INFO, "store opened", "name=" + config->name);
  tavoro_result_store result{};
  result.u.ok = make_store(std::move(data), *config, sink.release());
  return result;
}

tavoro_future_store open_store(tavoro_text config_text, tavoro_log_sink log, bool create) {
  std::string text = take_text(config_text);
  auto sink = std::make_shared<PendingSink>(log);
  std::optional<PluginConfig> config = read_plugin_config(text);
  Mode mode = Mode::Ready;
  if (config && config->open_panic) mode = Mode::Panic;
  if (config && config->pending) mode = Mode::Pending;
  return make_future<tavoro_future_store, tavoro_result_store>(
      mode, [text, sink, create] { return open_now(text, create, *sink); });
}

tavoro_future_store backend_open(void*, tavoro_text config, tavoro_log_sink log) {
  return open_store(config, log, true);
}

tavoro_future_store backend_open_existing(void*, tavoro_text config, tavoro_log_sink log) {
  return open_store(config, log, false);
}

void backend_drop(void* obj) {
  delete static_cast<BackendObj*>(obj);
}

const tavoro_backend_vtable kBackendTable = {
    sizeof(tavoro_backend_vtable), &backend_drop, &backend_kind,
    &backend_capabilities,         &backend_open, &backend_open_existing};

tavoro_text plugin_version() {
  return make_text("test-plugin 1.0");
}

tavoro_backend_list backends() {
  std::vector<tavoro_backend> list;
  for (const std::string& kind : variant_kinds()) {
    list.push_back(tavoro_backend{new BackendObj{kind}, &kBackendTable});
  }
  return make_backend_list(std::move(list));
}

const tavoro_store_plugin_module kModule = {kVariant == 1 ? 2u : TAVORO_STORE_PLUGIN_ABI_VERSION,
                                            &plugin_version, &backends};

// The gated variant's initialisation: creates the file named by TAVORO_TEST_PLUGIN_GATE followed
// by ".waiting", then waits until the file the variable names exists, so that a test sees from
// outside that a load is under way and decides when it ends. After kGateTimeout it gives up and
// fails to initialise: a host that keeps the test's other threads from running fails the test
// instead of hanging it.
constexpr auto kGateTimeout = std::chrono::seconds(10);

bool pass_gate() {
  const char* gate = std::getenv("TAVORO_TEST_PLUGIN_GATE");
  if (gate == nullptr) return false;
  std::ofstream(std::string(gate) + ".waiting").put('\n');
  const auto deadline = std::chrono::steady_clock::now() + kGateTimeout;
  struct stat info {};
  while (::stat(gate, &info) != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

const tavoro_store_plugin_module* init_module() {
  if (kVariant == 8 && !pass_gate()) return nullptr;
  return &kModule;
}

TAVORO_STORE_ABI_DEFINE_LAYOUTS(kLayouts);

// The layout variant records tavoro_text.len one word further on than the header puts it.
std::vector<tavoro_abi_layout> recorded_layouts() {
  std::vector<tavoro_abi_layout> layouts(std::begin(kLayouts), std::end(kLayouts));
  if (kVariant == 5) {
    for (tavoro_abi_layout& entry : layouts) {
      if (std::strcmp(entry.type, "tavoro_text") == 0 && std::strcmp(entry.field, "len") == 0) {
        entry.offset += sizeof(void*);
      }
    }
  }
  return layouts;
}

const tavoro_library_header& library_header() {
  static const std::vector<tavoro_abi_layout> layouts = recorded_layouts();
  static const tavoro_library_header header = {TAVORO_STORE_PLUGIN_MAGIC,
                                               sizeof(tavoro_library_header),
                                               TAVORO_STORE_PLUGIN_MODULE_NAME,
                                               declared_version(),
                                               layouts.data(),
                                               layouts.size(),
                                               &init_module};
  return header;
}

}  // namespace
}  // namespace tavoro_test_plugin

TAVORO_STORE_PLUGIN_EXPORT const tavoro_library_header* tavoro_store_plugin_root(void) {
  return &tavoro_test_plugin::library_header();
}
