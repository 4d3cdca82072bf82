// The segment cache's memory tier: segments kept by recency within a byte budget.
//
// Not thread-safe; the cache keeps it under its memory lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <unordered_map>
#include <vector>

#include "tavoro/store/blob_id.hpp"

namespace tavoro::store {

// The bytes of one segment, shared read-only between the cache and its readers.
using SegmentBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

class MemoryTier {
 public:
  // `budget` bytes of segment data; 0 disables the tier.
  explicit MemoryTier(std::uint64_t budget) : budget_(budget) {}

  // The segment's bytes, marking it most recently used; null when not held.
  [[nodiscard]] SegmentBytes get(const BlobId& id);

  // Holds `bytes` (REQUIRES: not null) as the most recently used segment, replacing what `id`
  // held, then drops the least recently used segments until the byte count fits the budget.
  // Returns false, holding nothing, when the segment alone exceeds the budget.
  bool insert(const BlobId& id, SegmentBytes bytes);

  // Drops `id`; returns whether it was held.
  bool remove(const BlobId& id);

  [[nodiscard]] std::uint64_t budget() const noexcept { return budget_; }
  [[nodiscard]] std::uint64_t bytes_used() const noexcept { return bytes_used_; }
  [[nodiscard]] std::size_t entries() const noexcept { return held_.size(); }

 private:
  struct Held {
    SegmentBytes bytes;
    std::list<BlobId>::iterator position;
  };

  std::uint64_t budget_;
  std::list<BlobId> recency_;  // least recently used at the front
  std::unordered_map<BlobId, Held> held_;
  std::uint64_t bytes_used_ = 0;
};

}  // namespace tavoro::store
