// The test plugin's in-memory store: every store operation of the interface over maps kept in
// process memory, with the behaviours its configuration chooses (plugin_config.hpp).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "plugin_config.hpp"
#include "tavoro/store_abi/store_plugin.h"

namespace tavoro_test_plugin {

struct StoredBlob {
  std::vector<std::uint8_t> bytes;
  std::uint64_t written_ms = 0;
};

// The data of one store; stores opened under one name share it.
struct StoreData {
  std::mutex mutex;
  std::map<std::string, StoredBlob> blobs;                 // GUARDED_BY(mutex)
  std::map<std::string, std::vector<std::uint8_t>> roots;  // GUARDED_BY(mutex)
};

// The data of the store named `name`: created when `create` is set and it is missing, none when
// it is missing otherwise. The empty name always gives new data when `create` is set.
std::shared_ptr<StoreData> find_store_data(const std::string& name, bool create);

// A store object over `data`; it owns `sink` and drops it with the store.
tavoro_store make_store(std::shared_ptr<StoreData> data, PluginConfig config, tavoro_log_sink sink);

// The id the store computes for `bytes`: 64 lower-case hexadecimal digits of their BLAKE3 digest.
std::string blob_id_text(const std::vector<std::uint8_t>& bytes);

// Sends one event through `sink`, which keeps ownership of nothing we hold.
void log_event(const tavoro_log_sink& sink, std::uint8_t level, std::string message,
               std::string fields);

}  // namespace tavoro_test_plugin
