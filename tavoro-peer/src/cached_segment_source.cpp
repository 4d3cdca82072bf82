#include "tavoro/peer/cached_segment_source.hpp"

#include <memory>
#include <optional>
#include <utility>

namespace tavoro::peer {
namespace {

store::SegmentLoader loader_of(SharedSegmentSource inner) {
  return [inner = std::move(inner)](store::BlobId missed) {
    return inner->fetch_segment(std::move(missed));
  };
}

class CachedSegmentSource final : public SegmentSource {
 public:
  CachedSegmentSource(std::shared_ptr<store::SegmentCache> cache, SharedSegmentSource inner)
      : cache_(std::move(cache)), inner_(std::move(inner)), loader_(loader_of(inner_)) {}

  store::StoreTask<store::SegmentBytes> fetch_segment(store::BlobId id) override {
    // The cache and every caller share one immutable copy of the bytes. A memory hit, the
    // common case, is served in this one frame: no nested task and no copy of the loader.
    if (store::SegmentBytes bytes = cache_->get_memory(id)) co_return bytes;
    // A miss takes its result through a slot outside this frame. Holding a second result here
    // (a store error is several hundred bytes) would push the frame past the size the runtime
    // recycles per thread, and every hit would pay for a fresh allocation of it.
    auto slot = std::make_unique<std::optional<store::StoreResult<store::SegmentBytes>>>();
    auto missing = fetch_beyond_memory(std::move(id), *slot);
    co_await std::move(missing);
    co_return std::move(**slot);
  }

  store::StoreTask<std::optional<store::Bytes>> fetch_root(std::string name) override {
    return inner_->fetch_root(std::move(name));
  }

 private:
  asio::awaitable<void> fetch_beyond_memory(
      store::BlobId id, std::optional<store::StoreResult<store::SegmentBytes>>& out) {
    auto rest = cache_->get_beyond_memory(std::move(id), loader_);
    out.emplace(co_await std::move(rest));
  }

  std::shared_ptr<store::SegmentCache> cache_;
  SharedSegmentSource inner_;
  store::SegmentLoader loader_;
};

}  // namespace

SharedSegmentSource cached_segment_source(std::shared_ptr<store::SegmentCache> cache,
                                          SharedSegmentSource inner) {
  return std::make_shared<CachedSegmentSource>(std::move(cache), std::move(inner));
}

}  // namespace tavoro::peer
