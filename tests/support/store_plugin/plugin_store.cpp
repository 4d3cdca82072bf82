/*
 * Implements the store's function tables over in-memory maps. Operations that receive texts or
 * bytes copy them out and free them at once, then return a future whose body works on the maps
 * under the data mutex when it is polled; store_future applies the configured failures around that
 * body. Bodies keep a plain reference to the store or cursor, so that object must outlive the
 * polling of its futures. Listing goes through a separate cursor that walks a snapshot of the ids.
 * Stores opened under one name share their data.
 */
#include "plugin_store.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <utility>

#include "blake3.h"
#include "plugin_future.hpp"
#include "plugin_values.hpp"

namespace tavoro_test_plugin {
namespace {

struct StoreObj {
  std::shared_ptr<StoreData> data;
  PluginConfig config;
  tavoro_log_sink sink;
};

// Freed by cursor_drop. It holds its own ids and a copy of the configuration, so stepping it needs
// neither the store nor the data mutex.
struct CursorObj {
  std::vector<std::string> ids;
  std::size_t pos = 0;
  // Numbers the calls to cursor_next from 1, so that the configured failures can strike exactly
  // the second one.
  std::uint64_t calls = 0;
  PluginConfig config;
};

StoreObj& self(void* obj) {
  return *static_cast<StoreObj*>(obj);
}

template <class R, class V>
R success(V value) {
  // Zeroing the whole result leaves is_err at 0, which marks the value as a success; failure sets
  // it to 1.
  R r{};
  r.u.ok = value;
  return r;
}

// The first match wins when several flags are set: panic, then hang, then pending.
Mode op_mode(const PluginConfig& config) {
  if (config.panic) return Mode::Panic;
  if (config.hang) return Mode::Hang;
  if (config.pending) return Mode::Pending;
  return Mode::Ready;
}

// A store future: `body` runs inside the ready poll, unless the configuration makes every
// operation fail.
template <class F, class Out>
F store_future(const StoreObj& store, std::function<Out()> body) {
  // Only the body is replaced, not the mode. With pending also set, the first poll still answers
  // pending and a later one gives the error; with panic or hang the body never runs, so the error
  // does not appear.
  if (store.config.error) {
    body = [text = *store.config.error] { return failure<Out>(text); };
  }
  return make_future<F, Out>(op_mode(store.config), std::move(body));
}

std::uint64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

tavoro_opt_bytes some_bytes(const std::vector<std::uint8_t>& bytes) {
  return tavoro_opt_bytes{1, make_bytes(bytes)};
}

// None, or Some([1, 2]): how the host's own stores show a root value in a failed compare-and-set,
// so that the same checks read the plugin's failures.
std::string optional_bytes_text(const std::optional<std::vector<std::uint8_t>>& bytes) {
  if (!bytes) return "None";
  std::string out = "Some([";
  for (std::size_t i = 0; i < bytes->size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string((*bytes)[i]);
  }
  return out + "])";
}

// The id as the configuration wants put to report it.
std::string reported_id(std::string id, const std::string& how) {
  if (how == "upper") {
    std::transform(id.begin(), id.end(), id.begin(), [](char c) {
      return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    });
  } else if (how == "short") {
    // Leaves 63 of the 64 digits. The id comes from blob_id_text and is never empty, which
    // pop_back requires.
    id.pop_back();
  }
  return id;
}

tavoro_future_text put(void* obj, tavoro_bytes bytes) {
  StoreObj& store = self(obj);
  std::vector<std::uint8_t> b = take_bytes(bytes);
  // The bytes are captured by value because the host's buffer is already freed when the body runs.
  return store_future<tavoro_future_text, tavoro_result_text>(store, [&store, b] {
    std::string id = blob_id_text(b);
    {
      std::lock_guard lock(store.data->mutex);
      // Storing the same bytes again replaces the entry and so refreshes its write time.
      store.data->blobs[id] = StoredBlob{b, now_ms()};
    }
    // Runs after the inner scope has released the mutex, so the host's sink is not called with the
    // data locked. The logged id and the map key are the true id, even when the reported one is
    // altered.
    if (store.config.log) log_event(store.sink, TAVORO_LOG_DEBUG, "blob stored", "id=" + id);
    return success<tavoro_result_text>(make_text(reported_id(id, store.config.put_id)));
  });
}

tavoro_future_opt_bytes get(void* obj, tavoro_text id_text) {
  StoreObj& store = self(obj);
  std::string id = take_text(id_text);
  return store_future<tavoro_future_opt_bytes, tavoro_result_opt_bytes>(store, [&store, id] {
    std::lock_guard lock(store.data->mutex);
    auto it = store.data->blobs.find(id);
    tavoro_opt_bytes found{};
    // Copies the bytes into a buffer of their own, so the result stays valid when the blob is
    // later replaced or deleted. A missing blob gives a successful empty option, not an error.
    if (it != store.data->blobs.end()) found = some_bytes(it->second.bytes);
    return success<tavoro_result_opt_bytes>(found);
  });
}

tavoro_future_bool contains(void* obj, tavoro_text id_text) {
  StoreObj& store = self(obj);
  std::string id = take_text(id_text);
  return store_future<tavoro_future_bool, tavoro_result_bool>(store, [&store, id] {
    std::lock_guard lock(store.data->mutex);
    return success<tavoro_result_bool>(
        static_cast<std::uint8_t>(store.data->blobs.contains(id) ? 1 : 0));
  });
}

tavoro_future_unit delete_blob(void* obj, tavoro_text id_text) {
  StoreObj& store = self(obj);
  std::string id = take_text(id_text);
  return store_future<tavoro_future_unit, tavoro_result_unit>(store, [&store, id] {
    std::lock_guard lock(store.data->mutex);
    // Erasing an id that is not there does nothing, so deleting a missing blob also succeeds.
    store.data->blobs.erase(id);
    return tavoro_result_unit{};
  });
}

tavoro_future_text_list cursor_next(void* obj, std::size_t max) {
  auto* cursor = static_cast<CursorObj*>(obj);
  // Counted when the call is made, not when its future is polled, so a future dropped unpolled
  // still uses up its number.
  std::uint64_t call = ++cursor->calls;
  live().next_calls.fetch_add(1);
  std::uint64_t seen = live().largest_max.load();
  // Raises the recorded maximum without a lock. A failed exchange reloads seen, so the loop ends
  // once max is stored or another thread has recorded a value at least as large.
  while (max > seen && !live().largest_max.compare_exchange_weak(seen, max)) {
  }
  // Of the store-wide modes only pending carries over to cursor steps. On the second call
  // next_panic overrides it.
  Mode mode = cursor->config.pending ? Mode::Pending : Mode::Ready;
  if (call == 2 && cursor->config.next_panic) mode = Mode::Panic;
  return make_future<tavoro_future_text_list, tavoro_result_text_list>(mode, [cursor, call, max] {
    // Returns before pos moves, so a third call delivers the batch that the second would have
    // given.
    if (call == 2 && cursor->config.next_error) {
      return failure<tavoro_result_text_list>(*cursor->config.next_error);
    }
    // With five ids and max 2 the batches cover positions 0-1, 2-3 and 4; further calls give an
    // empty list. The position moves only when the body runs, so successive futures must be polled
    // to completion in order.
    std::size_t end = std::min(cursor->ids.size(), cursor->pos + max);
    std::vector<std::string> batch(cursor->ids.begin() + static_cast<long>(cursor->pos),
                                   cursor->ids.begin() + static_cast<long>(end));
    cursor->pos = end;
    return success<tavoro_result_text_list>(make_text_list(std::move(batch)));
  });
}

void cursor_drop(void* obj) {
  delete static_cast<CursorObj*>(obj);
  live().cursors.fetch_sub(1);
}

const tavoro_list_cursor_vtable kCursorTable = {sizeof(tavoro_list_cursor_vtable), &cursor_drop,
                                                &cursor_next};

tavoro_future_list_cursor list_open(void* obj) {
  StoreObj& store = self(obj);
  return store_future<tavoro_future_list_cursor, tavoro_result_list_cursor>(store, [&store] {
    auto* cursor = new CursorObj{{}, 0, 0, store.config};
    {
      // Copies the ids in map order under the lock; blobs stored or deleted afterwards do not
      // change what this cursor lists.
      std::lock_guard lock(store.data->mutex);
      for (const auto& entry : store.data->blobs)
        cursor->ids.push_back(entry.first);
    }
    if (store.config.list_invalid) {
      // Places the invalid id second, or first when there are no blobs: ids a, b become a, X, b.
      auto at = cursor->ids.begin() + std::min<long>(1, static_cast<long>(cursor->ids.size()));
      cursor->ids.insert(at, *store.config.list_invalid);
    }
    live().cursors.fetch_add(1);
    return success<tavoro_result_list_cursor>(tavoro_list_cursor{cursor, &kCursorTable});
  });
}

tavoro_future_opt_u64 modified_at(void* obj, tavoro_text id_text) {
  StoreObj& store = self(obj);
  std::string id = take_text(id_text);
  return store_future<tavoro_future_opt_u64, tavoro_result_opt_u64>(store, [&store, id] {
    std::lock_guard lock(store.data->mutex);
    auto it = store.data->blobs.find(id);
    tavoro_opt_u64 time{};
    if (it != store.data->blobs.end()) {
      // The configured time replaces the recorded one only for blobs that exist; a missing blob
      // still gives none.
      time = tavoro_opt_u64{1, store.config.modified_at.value_or(it->second.written_ms)};
    }
    return success<tavoro_result_opt_u64>(time);
  });
}

tavoro_future_opt_bytes get_root(void* obj, tavoro_text name_text) {
  StoreObj& store = self(obj);
  std::string name = take_text(name_text);
  return store_future<tavoro_future_opt_bytes, tavoro_result_opt_bytes>(store, [&store, name] {
    std::lock_guard lock(store.data->mutex);
    auto it = store.data->roots.find(name);
    tavoro_opt_bytes found{};
    if (it != store.data->roots.end()) found = some_bytes(it->second);
    return success<tavoro_result_opt_bytes>(found);
  });
}

tavoro_future_unit cas_root(void* obj, tavoro_text name_text, tavoro_opt_bytes expected_value,
                            tavoro_bytes new_value) {
  StoreObj& store = self(obj);
  std::string name = take_text(name_text);
  std::optional<std::vector<std::uint8_t>> expected;
  // The value is taken only when is_some is set. An expected empty byte string is therefore
  // distinct from none, which matches only a root that does not exist.
  if (expected_value.is_some) expected = take_bytes(expected_value.value);
  std::vector<std::uint8_t> next = take_bytes(new_value);
  return store_future<tavoro_future_unit, tavoro_result_unit>(
      store, [&store, name, expected, next] {
        // Held across both comparison and write, so that of two stores sharing the data and racing
        // from the same expected value only one succeeds.
        std::lock_guard lock(store.data->mutex);
        auto it = store.data->roots.find(name);
        std::optional<std::vector<std::uint8_t>> current;
        if (it != store.data->roots.end()) current = it->second;
        // Expecting none while the root holds bytes 1 and 2 fails with "root CAS failed: expected
        // None, actual Some([1, 2])" and leaves the root as it was.
        if (current != expected) {
          return failure<tavoro_result_unit>("root CAS failed: expected " +
                                             optional_bytes_text(expected) + ", actual " +
                                             optional_bytes_text(current));
        }
        store.data->roots[name] = next;
        return tavoro_result_unit{};
      });
}

tavoro_future_unit delete_root(void* obj, tavoro_text name_text) {
  StoreObj& store = self(obj);
  std::string name = take_text(name_text);
  return store_future<tavoro_future_unit, tavoro_result_unit>(store, [&store, name] {
    std::lock_guard lock(store.data->mutex);
    store.data->roots.erase(name);
    return tavoro_result_unit{};
  });
}

tavoro_future_text_list list_roots(void* obj, tavoro_text prefix_text) {
  StoreObj& store = self(obj);
  std::string prefix = take_text(prefix_text);
  return store_future<tavoro_future_text_list, tavoro_result_text_list>(store, [&store, prefix] {
    std::vector<std::string> names;
    std::lock_guard lock(store.data->mutex);
    for (const auto& entry : store.data->roots) {
      // An empty prefix matches every root. Names come out in map order.
      if (entry.first.starts_with(prefix)) names.push_back(entry.first);
    }
    return success<tavoro_result_text_list>(make_text_list(std::move(names)));
  });
}

void store_drop(void* obj) {
  auto* store = static_cast<StoreObj*>(obj);
  // The store took the sink over from the open that created it, along with its place in the sinks
  // count, so both are given up here.
  store->sink.vtable->drop(store->sink.obj);
  live().sinks.fetch_sub(1);
  delete store;
  live().stores.fetch_sub(1);
}

constexpr tavoro_store_vtable kStoreTable = {sizeof(tavoro_store_vtable),
                                             &store_drop,
                                             &put,
                                             &get,
                                             &contains,
                                             &delete_blob,
                                             &list_open,
                                             &modified_at,
                                             &get_root,
                                             &cas_root,
                                             &delete_root,
                                             &list_roots};

// The table of a library built before list_roots existed.
constexpr tavoro_store_vtable shortened(tavoro_store_vtable table) {
  // The size ends just before list_roots, so a reader that honours it treats that entry as absent;
  // the pointer is cleared as well.
  table.size = offsetof(tavoro_store_vtable, list_roots);
  table.list_roots = nullptr;
  return table;
}
const tavoro_store_vtable kShortStoreTable = shortened(kStoreTable);

}  // namespace

std::shared_ptr<StoreData> find_store_data(const std::string& name, bool create) {
  static std::mutex mutex;
  // Holds a reference to each named data set for the life of the process, so dropping the last
  // store keeps its contents and reopening the name finds them again.
  static std::map<std::string, std::shared_ptr<StoreData>> named;
  if (name.empty()) return create ? std::make_shared<StoreData>() : nullptr;
  std::lock_guard lock(mutex);
  auto it = named.find(name);
  if (it != named.end()) return it->second;
  if (!create) return nullptr;
  auto data = std::make_shared<StoreData>();
  named.emplace(name, data);
  return data;
}

tavoro_store make_store(std::shared_ptr<StoreData> data, PluginConfig config,
                        tavoro_log_sink sink) {
  // Chosen before config is moved into the store object. Both tables have static lifetime, so the
  // returned pointer stays valid.
  const tavoro_store_vtable* table = config.short_table ? &kShortStoreTable : &kStoreTable;
  auto* store = new StoreObj{std::move(data), std::move(config), sink};
  live().stores.fetch_add(1);
  return tavoro_store{store, table};
}

std::string blob_id_text(const std::vector<std::uint8_t>& bytes) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
  std::uint8_t digest[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&hasher, digest, BLAKE3_OUT_LEN);
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (std::uint8_t byte : digest) {
    // High half first, so the byte 0x3f becomes "3f".
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0xf];
  }
  return hex;
}

void log_event(const tavoro_log_sink& sink, std::uint8_t level, std::string message,
               std::string fields) {
  sink.vtable->event(sink.obj, level, make_text(std::move(message)), make_text(std::move(fields)));
}

}  // namespace tavoro_test_plugin
