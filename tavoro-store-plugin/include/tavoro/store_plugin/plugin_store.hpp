// A store that a plugin backend opened, seen through the host's Store interface.
#pragma once

#include <memory>
#include <string>

#include "tavoro/store/store.hpp"
#include "tavoro/store_abi/store_plugin.h"

namespace tavoro::store_plugin {

// Each operation calls the plugin operation of the same name on its first resumption and drives
// the plugin's future (put_if_absent is the Store default, built from contains and put). A
// failure text t from the plugin gives StoreError::backend_failed(kind, t). A future that panics
// ends the operation by throwing std::logic_error("FFI future panicked"); a table that lacks the
// operation throws std::logic_error as well. Both are broken invariants, not store errors.
//
// Shared by reference counting: an operation in progress holds the store, so the plugin's store
// object outlives every future it made. The plugin store is dropped when the last holder lets go.
class PluginStore final : public store::Store, public std::enable_shared_from_this<PluginStore> {
 public:
  // Takes ownership of `handle`. REQUIRES: `handle` is a live store object of the plugin, and
  // the PluginStore is made by std::make_shared (operations hold it through shared_from_this).
  PluginStore(std::string kind, tavoro_store handle);
  ~PluginStore() override;
  PluginStore(const PluginStore&) = delete;
  PluginStore& operator=(const PluginStore&) = delete;

  // The kind of the backend that opened the store.
  [[nodiscard]] const std::string& kind() const { return kind_; }

  // The id the plugin answers must be 64 hexadecimal digits (taken as written, any case).
  store::StoreTask<store::BlobId> put(std::span<const std::uint8_t> bytes) override;
  store::StoreTask<std::optional<store::Bytes>> get(store::BlobId id) override;
  store::StoreTask<bool> contains(store::BlobId id) override;
  store::StoreTask<void> delete_blob(store::BlobId id) override;
  // The stream is fed by a task of its own that asks the plugin's cursor for 64 ids at a time
  // and hands them on through a channel of 64 entries; it ends when the reader drops the stream.
  store::StoreTask<store::BlobIdStream> list_open() override;
  // Milliseconds after the Unix epoch; none when the plugin knows none or the time cannot be
  // represented.
  store::StoreTask<std::optional<std::chrono::system_clock::time_point>> modified_at(
      store::BlobId id) override;
  store::StoreTask<std::optional<store::Bytes>> get_root(std::string name) override;
  store::StoreTask<void> cas_root(std::string name, std::optional<store::Bytes> expected,
                                  store::Bytes new_value) override;
  store::StoreTask<void> delete_root(std::string name) override;
  store::StoreTask<std::vector<std::string>> list_roots(std::string prefix) override;

 private:
  template <class Fn>
  Fn operation(Fn tavoro_store_vtable::*member, const char* name) const;

  std::string kind_;
  tavoro_store handle_;
};

}  // namespace tavoro::store_plugin
