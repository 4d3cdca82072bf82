/*
 * Adapts a storage plugin's table of operations to the host's coroutine store interface. An
 * operation keeps the store alive, drives the plugin's future to its end, turns a failed result
 * into a store error that names the backend's kind, and otherwise converts the value for the host.
 * A panicking future or an operation absent from the table raises std::logic_error instead of
 * giving a store error. The operations share one plugin handle, which is dropped with the store.
 */
#include "tavoro/store_plugin/plugin_store.hpp"

#include <chrono>
#include <utility>

#include "abi_values.hpp"
#include "future_driver.hpp"
#include "list_pump.hpp"
#include "plugin_operation.hpp"
#include "plugin_result.hpp"
#include "tavoro/core/message.hpp"

namespace tavoro::store_plugin {

using store::BlobId;
using store::Bytes;
using store::StoreTask;
using SystemTime = std::chrono::system_clock::time_point;

namespace {

// Unix epoch + `ms`, or none when the clock cannot hold that time.
std::optional<SystemTime> time_after_epoch(std::uint64_t ms) {
  using std::chrono::milliseconds;
  // The limit is cut down to whole milliseconds, so a count up to it converts back to the clock's
  // unit without overflow. With a 64-bit nanosecond clock it is 9223372036854 ms: 1500 gives 1.5 s
  // after the epoch, 1000000000000000000 gives none.
  auto limit = std::chrono::duration_cast<milliseconds>(SystemTime::max().time_since_epoch());
  if (ms > static_cast<std::uint64_t>(limit.count())) return std::nullopt;
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(
      milliseconds(static_cast<milliseconds::rep>(ms))));
}

}  // namespace

// Takes over the handle: the destructor drops it, so the caller must not.
PluginStore::PluginStore(std::string kind, tavoro_store handle)
    : kind_(std::move(kind)), handle_(handle) {}

PluginStore::~PluginStore() {
  drop_plugin_object(handle_);
}

// Looks the operation up on each call; `name` serves only the error text. The std::logic_error for
// a missing one passes out through the awaiting coroutine, not as a StoreError.
template <class Fn>
Fn PluginStore::operation(Fn tavoro_store_vtable::*member, const char* name) const {
  return plugin_operation(handle_.vtable, member, "Store", name);
}

// Every operation holds `self` for as long as it runs, so the plugin's store object outlives the
// future made from it; arguments become boundary values only once the operation first runs.

StoreTask<BlobId> PluginStore::put(std::span<const std::uint8_t> bytes) {
  // Needs a store owned by a shared_ptr, else shared_from_this throws. The caller must keep the
  // store, and the bytes the span views, alive until the operation first runs, since nothing holds
  // them before that.
  auto self = shared_from_this();
  auto result = co_await drive_future<tavoro_future_text, tavoro_result_text>(
      [&] { return operation(&tavoro_store_vtable::put, "put")(handle_.obj, host_bytes(bytes)); });
  // The failure check comes first: `u.ok` holds a value only when the result is no error.
  if (auto failure = take_failure(result))
    co_return std::unexpected(backend_failed(kind_, *failure));
  // Taken into a host string once, because the text is both parsed and, if refused, quoted in the
  // error.
  std::string text = take_text(result.u.ok);
  if (std::optional<BlobId> id = store::parse_blob_id(text)) co_return *id;
  co_return std::unexpected(
      backend_failed(kind_, core::render_message("plugin returned invalid blob id {}", text)));
}

StoreTask<std::optional<Bytes>> PluginStore::get(BlobId id) {
  auto self = shared_from_this();
  auto result = co_await drive_future<tavoro_future_opt_bytes, tavoro_result_opt_bytes>([&] {
    return operation(&tavoro_store_vtable::get, "get")(handle_.obj, host_text(id.text()));
  });
  if (auto failure = take_failure(result))
    co_return std::unexpected(backend_failed(kind_, *failure));
  // A blob the plugin does not have is a success holding none, not a failure.
  co_return take_opt_bytes(result.u.ok);
}

StoreTask<bool> PluginStore::contains(BlobId id) {
  auto self = shared_from_this();
  auto result = co_await drive_future<tavoro_future_bool, tavoro_result_bool>([&] {
    return operation(&tavoro_store_vtable::contains, "contains")(handle_.obj, host_text(id.text()));
  });
  if (auto failure = take_failure(result))
    co_return std::unexpected(backend_failed(kind_, *failure));
  co_return result.u.ok != 0;
}

StoreTask<void> PluginStore::delete_blob(BlobId id) {
  auto self = shared_from_this();
  auto result = co_await drive_future<tavoro_future_unit, tavoro_result_unit>([&] {
    // The member ends in an underscore because `delete` is a keyword; the string is the name an
    // error would show.
    return operation(&tavoro_store_vtable::delete_, "delete")(handle_.obj, host_text(id.text()));
  });
  if (auto failure = take_failure(result))
    co_return std::unexpected(backend_failed(kind_, *failure));
  co_return store::StoreResult<void>{};
}

StoreTask<store::BlobIdStream> PluginStore::list_open() {
  auto self = shared_from_this();
  auto result = co_await drive_future<tavoro_future_list_cursor, tavoro_result_list_cursor>(
      [&] { return operation(&tavoro_store_vtable::list_open, "list_open")(handle_.obj); });
  if (auto failure = take_failure(result))
    co_return std::unexpected(backend_failed(kind_, *failure));
  // The stream may outlive this store, as `self` is released here; the kind goes along so that
  // later failures of the listing can still name the backend.
  co_return pump_list_cursor(result.u.ok, kind_);
}

StoreTask<std::optional<SystemTime>> PluginStore::modified_at(BlobId id) {
  auto self = shared_from_this();
  auto result = co_await drive_future<tavoro_future_opt_u64, tavoro_result_opt_u64>([&] {
    return operation(&tavoro_store_vtable::modified_at, "modified_at")(handle_.obj,
                                                                       host_text(id.text()));
  });
  if (auto failure = take_failure(result))
    co_return std::unexpected(backend_failed(kind_, *failure));
  if (!result.u.ok.is_some) co_return std::optional<SystemTime>();
  // A time the clock cannot hold also becomes none, so the caller cannot tell it from a blob
  // without a time.
  co_return time_after_epoch(result.u.ok.value);
}

StoreTask<std::optional<Bytes>> PluginStore::get_root(std::string name) {
  auto self = shared_from_this();
  auto result = co_await drive_future<tavoro_future_opt_bytes, tavoro_result_opt_bytes>([&] {
    // The lambda may capture `name` by reference, since the parameter lives in this coroutine's
    // frame until the future is done.
    return operation(&tavoro_store_vtable::get_root, "get_root")(handle_.obj, host_text(name));
  });
  if (auto failure = take_failure(result))
    co_return std::unexpected(backend_failed(kind_, *failure));
  co_return take_opt_bytes(result.u.ok);
}

// An empty `expected` asks that the root not exist yet. A mismatch comes back as the plugin's
// failure text, so callers see a backend failure rather than a separate outcome.
StoreTask<void> PluginStore::cas_root(std::string name, std::optional<Bytes> expected,
                                      Bytes new_value) {
  auto self = shared_from_this();
  auto result = co_await drive_future<tavoro_future_unit, tavoro_result_unit>([&] {
    return operation(&tavoro_store_vtable::cas_root, "cas_root")(
        handle_.obj, host_text(name), host_opt_bytes(expected), host_bytes(new_value));
  });
  if (auto failure = take_failure(result))
    co_return std::unexpected(backend_failed(kind_, *failure));
  co_return store::StoreResult<void>{};
}

StoreTask<void> PluginStore::delete_root(std::string name) {
  auto self = shared_from_this();
  auto result = co_await drive_future<tavoro_future_unit, tavoro_result_unit>([&] {
    return operation(&tavoro_store_vtable::delete_root, "delete_root")(handle_.obj,
                                                                       host_text(name));
  });
  if (auto failure = take_failure(result))
    co_return std::unexpected(backend_failed(kind_, *failure));
  co_return store::StoreResult<void>{};
}

StoreTask<std::vector<std::string>> PluginStore::list_roots(std::string prefix) {
  auto self = shared_from_this();
  auto result = co_await drive_future<tavoro_future_text_list, tavoro_result_text_list>([&] {
    return operation(&tavoro_store_vtable::list_roots, "list_roots")(handle_.obj,
                                                                     host_text(prefix));
  });
  if (auto failure = take_failure(result))
    co_return std::unexpected(backend_failed(kind_, *failure));
  co_return take_text_list(result.u.ok);
}

}  // namespace tavoro::store_plugin
