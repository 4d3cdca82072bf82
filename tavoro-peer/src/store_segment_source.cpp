/*
 * Adapts a shared store to the SegmentSource interface, so that segments and roots are read
 * straight from storage. A segment is checked against its id before it is handed out; a root is
 * passed on as the store returns it.
 */
#include "tavoro/peer/store_segment_source.hpp"

#include <utility>

namespace tavoro::peer {
namespace {

class StoreSegmentSource final : public SegmentSource {
 public:
  explicit StoreSegmentSource(store::SharedStore store) : store_(std::move(store)) {}

  store::StoreTask<store::SegmentBytes> fetch_segment(store::BlobId id) override {
    auto getting = store_->get(id);
    auto got = co_await std::move(getting);
    if (!got) co_return std::unexpected(std::move(got).error());
    // A blob the store does not have is a success with an empty result, not an error.
    if (!*got) co_return store::SegmentBytes();
    if (store::blob_id_of(**got) != id)
      co_return std::unexpected(store::StoreError::digest_mismatch(std::move(id)));
    co_return std::make_shared<const store::Bytes>(std::move(**got));
  }

  store::StoreTask<std::optional<store::Bytes>> fetch_root(std::string name) override {
    return store_->get_root(std::move(name));
  }

 private:
  store::SharedStore store_;
};

}  // namespace

SharedSegmentSource store_segment_source(store::SharedStore store) {
  return std::make_shared<StoreSegmentSource>(std::move(store));
}

}  // namespace tavoro::peer
