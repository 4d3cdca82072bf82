// Where the peer reads a published snapshot: named roots and content-addressed blobs of the
// storage that the transactor writes.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "tavoro/store/blob_id.hpp"
#include "tavoro/store/segment_cache/memory_tier.hpp"
#include "tavoro/store/store.hpp"

namespace tavoro::peer {

// Shared by reference counting; usable from any task. Each operation is a lazy coroutine that
// owns its argument.
class SegmentSource {
 public:
  virtual ~SegmentSource() = default;

  // The blob's bytes, shared and never changed (null when the storage has no such blob), or the
  // storage's error. Sharing lets a cache hand out what it keeps without copying it.
  virtual store::StoreTask<store::SegmentBytes> fetch_segment(store::BlobId id) = 0;

  // The bytes stored under the root `name`, none when the root does not exist, or the storage's
  // error.
  virtual store::StoreTask<std::optional<store::Bytes>> fetch_root(std::string name) = 0;
};

using SharedSegmentSource = std::shared_ptr<SegmentSource>;

}  // namespace tavoro::peer
