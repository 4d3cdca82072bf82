/*
 * Supplies the two sources behind BlobIdStream, a ready list of ids and a channel, and the Store
 * operations that are built from others: contains asks get, and put_if_absent hashes the bytes,
 * asks contains and only then calls put.
 */
#include "tavoro/store/store.hpp"

namespace tavoro::store {
namespace {

class IdListSource final : public BlobIdSource {
 public:
  explicit IdListSource(std::vector<BlobId> ids) : ids_(std::move(ids)) {}

  asio::awaitable<std::optional<BlobIdItem>> next() override {
    if (next_ == ids_.size()) co_return std::nullopt;
    co_return BlobIdItem(ids_[next_++]);
  }

 private:
  std::vector<BlobId> ids_;
  std::size_t next_ = 0;
};

class ChannelSource final : public BlobIdSource {
 public:
  explicit ChannelSource(runtime::ChannelReceiver<BlobIdItem> receiver)
      : receiver_(std::move(receiver)) {}

  asio::awaitable<std::optional<BlobIdItem>> next() override { return receiver_.receive(); }

 private:
  runtime::ChannelReceiver<BlobIdItem> receiver_;
};

}  // namespace

BlobIdStream BlobIdStream::of_ids(std::vector<BlobId> ids) {
  return BlobIdStream(std::make_unique<IdListSource>(std::move(ids)));
}

BlobIdStream BlobIdStream::of_channel(runtime::ChannelReceiver<BlobIdItem> receiver) {
  return BlobIdStream(std::make_unique<ChannelSource>(std::move(receiver)));
}

// Costs a full get, and a get that fails makes this fail too instead of answering false.
StoreTask<bool> Store::contains(BlobId id) {
  auto blob = co_await get(std::move(id));
  if (!blob) co_return std::unexpected(std::move(blob).error());
  co_return blob->has_value();
}

StoreTask<BlobId> Store::put_if_absent(std::span<const std::uint8_t> bytes) {
  BlobId id = blob_id_of(bytes);
  auto present = co_await contains(id);
  // An error from the check ends the call here, so nothing is put when presence is unknown.
  if (!present) co_return std::unexpected(std::move(present).error());
  if (*present) co_return id;
  co_return co_await put(bytes);
}

// Knows no time for any id, which is an empty success and not an error.
StoreTask<std::optional<std::chrono::system_clock::time_point>> Store::modified_at(BlobId) {
  co_return std::nullopt;
}

}  // namespace tavoro::store
