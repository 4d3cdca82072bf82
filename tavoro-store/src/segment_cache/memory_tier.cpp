/*
 * Holds segment bytes within a byte budget, evicting the least recently used first. A list orders
 * ids by use, oldest in front, and a map keeps each id's bytes and list position.
 */
#include "tavoro/store/segment_cache/memory_tier.hpp"

#include <utility>

namespace tavoro::store {

SegmentBytes MemoryTier::get(const BlobId& id) {
  auto found = held_.find(id);
  if (found == held_.end()) return nullptr;
  // Splicing moves the node without invalidating the stored position.
  recency_.splice(recency_.end(), recency_, found->second.position);
  return found->second.bytes;
}

bool MemoryTier::insert(const BlobId& id, SegmentBytes bytes) {
  const std::uint64_t length = bytes->size();
  if (budget_ == 0 || budget_ < length) return false;
  remove(id);
  recency_.push_back(id);
  held_.emplace(id, Held{std::move(bytes), std::prev(recency_.end())});
  bytes_used_ += length;
  // Stops before reaching the new entry, which is last and fits the budget alone.
  while (bytes_used_ > budget_)
    remove(recency_.front());
  return true;
}

bool MemoryTier::remove(const BlobId& id) {
  auto found = held_.find(id);
  if (found == held_.end()) return false;
  bytes_used_ -= found->second.bytes->size();
  recency_.erase(found->second.position);
  held_.erase(found);
  return true;
}

}  // namespace tavoro::store
