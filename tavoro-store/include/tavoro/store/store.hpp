// The storage interface: content-addressed blobs and small named roots.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "tavoro/runtime/bounded_channel.hpp"
#include "tavoro/store/blob_id.hpp"
#include "tavoro/store/store_error.hpp"

namespace tavoro::store {

template <class T>
using StoreResult = std::expected<T, StoreError>;

// Every store operation is a lazy coroutine: nothing happens before it is first awaited, and an
// operation that is destroyed unawaited has no effect.
template <class T>
using StoreTask = asio::awaitable<StoreResult<T>>;

using BlobIdItem = StoreResult<BlobId>;

// Where a BlobIdStream's items come from.
class BlobIdSource {
 public:
  virtual ~BlobIdSource() = default;
  // The next item, or none at the end.
  virtual asio::awaitable<std::optional<BlobIdItem>> next() = 0;
};

// A stream of blob ids owned by the caller. Each item is an id or an error; after an error more
// items may follow or the stream may end, as its store says. Dropping the stream early is allowed
// and stops whatever feeds it. Used by one task at a time.
class BlobIdStream {
 public:
  explicit BlobIdStream(std::unique_ptr<BlobIdSource> source) : source_(std::move(source)) {}

  // A stream over a fixed list of ids.
  [[nodiscard]] static BlobIdStream of_ids(std::vector<BlobId> ids);
  // A stream over the receiving end of a channel.
  [[nodiscard]] static BlobIdStream of_channel(runtime::ChannelReceiver<BlobIdItem> receiver);

  // The next item, or none once the stream has ended.
  asio::awaitable<std::optional<BlobIdItem>> next() { return source_->next(); }

 private:
  std::unique_ptr<BlobIdSource> source_;
};

// The root half of a store, which can be handed out alone. Names are any text; stores that keep
// roots as files refuse some (root_path). Usable from any thread.
class RootStore {
 public:
  virtual ~RootStore() = default;

  // The root's current value, or none when it does not exist.
  virtual StoreTask<std::optional<Bytes>> get_root(std::string name) = 0;

  // Sets the root to `new_value` if it holds exactly `expected` now (none: the root must not
  // exist), atomically. Fails with RootCasFailed carrying `expected` and what the root held.
  virtual StoreTask<void> cas_root(std::string name, std::optional<Bytes> expected,
                                   Bytes new_value) = 0;

  // Removes the root; an absent root is no error.
  virtual StoreTask<void> delete_root(std::string name) = 0;

  // The names that begin with `prefix` (byte for byte), in ascending byte order.
  virtual StoreTask<std::vector<std::string>> list_roots(std::string prefix) = 0;
};

// Blobs and roots. Shared by reference counting (SharedStore) and usable from any thread.
class Store : public RootStore {
 public:
  // Stores `bytes` and gives their id. REQUIRES: `bytes` stays valid until the operation ends.
  virtual StoreTask<BlobId> put(std::span<const std::uint8_t> bytes) = 0;

  // The blob, or none when absent.
  virtual StoreTask<std::optional<Bytes>> get(BlobId id) = 0;

  // Whether the blob exists. By default: whether `get` gives a value.
  virtual StoreTask<bool> contains(BlobId id);

  // Stores `bytes` unless a blob of their id exists; gives the id either way. By default:
  // `contains`, then `put` when absent. REQUIRES: as for put.
  virtual StoreTask<BlobId> put_if_absent(std::span<const std::uint8_t> bytes);

  // Removes the blob; an absent blob is no error. (`delete` is a C++ keyword.)
  virtual StoreTask<void> delete_blob(BlobId id) = 0;

  // A stream of every stored id.
  virtual StoreTask<BlobIdStream> list_open() = 0;

  // When the blob was last written; none when unknown or absent. By default: none.
  virtual StoreTask<std::optional<std::chrono::system_clock::time_point>> modified_at(BlobId id);
};

using SharedStore = std::shared_ptr<Store>;

}  // namespace tavoro::store
