// The segment cache: segments fetched from storage, kept in a directory the cache owns
// exclusively (the disk tier) and optionally in memory in front of it (the memory tier).
//
// The peer's cached segment source asks get_memory, then read_disk, then storage, and admits
// what it fetched. Locks: the disk lock (around the DiskTier), the memory lock (around the
// MemoryTier) and the in-flight lock are separate; where both of the first two are held, the disk
// lock is taken first, and no lock is ever held across an await. A lock whose holder failed
// part-way is poisoned: later operations throw CacheLockPoisoned ("cache lock poisoned").
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>

#include "tavoro/store/blob_id.hpp"
#include "tavoro/store/segment_cache/disk_tier.hpp"
#include "tavoro/store/segment_cache/io_error.hpp"
#include "tavoro/store/segment_cache/memory_tier.hpp"
#include "tavoro/store/segment_cache/poisonable_lock.hpp"
#include "tavoro/store/segment_cache/segment_cache_stats.hpp"

namespace tavoro::runtime {
class AsyncMutex;
}

namespace tavoro::store {

// Segments being fetched from storage: the peer's cached segment source keeps an async lock per
// segment here while it fetches it, so that concurrent misses of one segment share one fetch.
using InFlightFetches = std::unordered_map<BlobId, std::shared_ptr<runtime::AsyncMutex>>;

struct SegmentCacheConfig {
  std::filesystem::path directory;
  std::uint64_t capacity_bytes = 0;  // budget of the disk tier, entries charged size + 96
  std::uint64_t memory_bytes = 0;    // budget of the memory tier in segment bytes; 0 disables it
};

class SegmentCache : public std::enable_shared_from_this<SegmentCache> {
 public:
  // Opens the cache directory, creating it when missing, and recovers its state (DiskTier::open).
  // Fails with kind invalid argument "cache capacity must be non-zero" when capacity_bytes is 0,
  // "memory cache exceeds total capacity" when capacity_bytes is below memory_bytes, and
  // otherwise with the first I/O error; a directory owned by another open cache fails with
  // "segment cache directory is already owned: ..." until that cache is dropped.
  [[nodiscard]] static std::expected<std::shared_ptr<SegmentCache>, IoError> open(
      SegmentCacheConfig config);

  // Writes the access generations back to the index (a failure is only logged) and releases the
  // directory.
  ~SegmentCache();

  SegmentCache(const SegmentCache&) = delete;
  SegmentCache& operator=(const SegmentCache&) = delete;

  [[nodiscard]] std::filesystem::path object_path(const BlobId& id) const;

  // The counters, shared with whoever else counts cache traffic.
  [[nodiscard]] const std::shared_ptr<SegmentCacheStats>& stats() const noexcept { return stats_; }

  // The segment from the memory tier (marking it most recently used), or null. Never copies.
  [[nodiscard]] SegmentBytes get_memory(const BlobId& id);

  // Puts a segment (REQUIRES: not null) into the memory tier; does nothing when it alone exceeds
  // the tier's budget.
  void insert_memory(const BlobId& id, SegmentBytes bytes);

  // Drops the memory copies of entries the disk tier evicted, and counts the evictions.
  void forget_memory(std::span<const EvictedEntry> evicted);

  // The segment's bytes from the disk tier, read on the blocking pool and checked against the
  // indexed length and the id's digest; null when not cached. An entry that cannot be read or
  // fails the checks is discarded and gives null. Never fails otherwise.
  [[nodiscard]] asio::awaitable<SegmentBytes> read_disk(BlobId id);

  // Stores a segment fetched from storage (REQUIRES: `bytes` hash to `id`), evicting the least
  // recently used entries to make room. Synchronous, file writes included. Never reports to the
  // caller: rejections and failures are counted, failures also logged, and the segment then
  // stays uncached.
  void admit(const BlobId& id, std::span<const std::uint8_t> bytes);

  // Holds the disk lock for the lifetime of the returned guard, for callers of the DiskTier
  // operations. Never hold it across an await.
  [[nodiscard]] PoisonableLock<DiskTier>::Guard lock_disk() { return disk_.lock(); }

  // Holds the in-flight lock, which is taken alone. Never hold it across an await.
  [[nodiscard]] PoisonableLock<InFlightFetches>::Guard lock_in_flight() {
    return in_flight_.lock();
  }

 private:
  class ReadInProgress;

  SegmentCache(DiskTier disk, std::uint64_t memory_bytes);

  enum class Admitted { Yes, NoSpace, Failed };
  Admitted place_segment(DiskTier& disk, const BlobId& id, std::span<const std::uint8_t> bytes);
  void store_disk_gauges(const DiskTier& disk);
  void store_memory_gauges(const MemoryTier& memory);

  // The native form of the disk tier's directory / "objects", kept here to be read lock-free.
  const std::string objects_directory_;
  PoisonableLock<DiskTier> disk_;
  std::shared_ptr<SegmentCacheStats> stats_;
  std::uint64_t memory_bytes_;
  PoisonableLock<MemoryTier> memory_;
  PoisonableLock<InFlightFetches> in_flight_;
};

}  // namespace tavoro::store
