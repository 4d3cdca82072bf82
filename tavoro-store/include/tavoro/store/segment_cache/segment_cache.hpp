// The segment cache: segments fetched from storage, kept in a directory the cache owns
// exclusively (the disk tier) and optionally in memory in front of it (the memory tier).
//
// get() is the whole read path: memory, then disk, then storage through a loader, then admission,
// with concurrent misses of one segment sharing one load. Its steps are offered on their own too.
// The locks stay inside: the disk lock (around the DiskTier), the memory lock (around the
// MemoryTier) and the in-flight lock are separate; where both of the first two are held, the disk
// lock is taken first, and no lock is ever held across an await. A lock whose holder failed
// part-way is poisoned: later operations throw CacheLockPoisoned ("cache lock poisoned").
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "tavoro/store/blob_id.hpp"
#include "tavoro/store/segment_cache/disk_tier.hpp"
#include "tavoro/store/segment_cache/io_error.hpp"
#include "tavoro/store/segment_cache/memory_tier.hpp"
#include "tavoro/store/segment_cache/poisonable_lock.hpp"
#include "tavoro/store/segment_cache/segment_cache_stats.hpp"
#include "tavoro/store/store_error.hpp"

namespace tavoro::runtime {
class AsyncMutex;
}

namespace tavoro::store {

// Fetches a segment from storage on a miss: its bytes (null when storage does not hold it), or
// the store's error. The cache checks the bytes against the id itself and keeps them as given.
using SegmentLoader =
    std::function<asio::awaitable<std::expected<SegmentBytes, StoreError>>(BlobId)>;

// Test-only access to the cache's inner state (defined by the cache's tests).
struct SegmentCacheTestAccess;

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

  // The segment: from the memory tier; else from the disk tier (and then kept in memory too);
  // else from `load`, checked against the id, admitted to the disk tier and kept in memory. Null
  // when storage does not hold it either. Concurrent misses of one segment share one load: the
  // others wait their turn and take its outcome (bytes or none) without asking storage again;
  // when that load failed, the next one looks in both tiers again and then loads itself. Fails
  // with the loader's error, or with DigestMismatch (the id) for bytes that do not hash to the
  // id; a failure caches nothing. Counts the loads that gave bytes, none or an error, the
  // waits on another task's load, and the bytes handed out by a load.
  // Throws CacheLockPoisoned when a cache lock is poisoned.
  [[nodiscard]] asio::awaitable<std::expected<SegmentBytes, StoreError>> get(BlobId id,
                                                                             SegmentLoader load);

  // The rest of get() for a segment that get_memory has just missed: the disk tier, then the
  // load, with get()'s coalescing, outcomes, counters and failures. Lets a caller that serves
  // memory hits itself keep them free of everything a miss needs (the loader included).
  [[nodiscard]] asio::awaitable<std::expected<SegmentBytes, StoreError>> get_beyond_memory(
      BlobId id, SegmentLoader load);

 private:
  friend struct SegmentCacheTestAccess;
  class ReadInProgress;

  // The load of one segment, shared by every task that missed it while it was in flight: the
  // turn (one task loads at a time), whether a task has tried already, and the outcome of a load
  // that completed. The tasks that share it may take the turn in any order, so the one that
  // finds neither an outcome nor a try loads at once, and one that finds a failed try looks in
  // the tiers again first.
  struct InFlightFetch;
  // Segments being loaded. The entries do not keep their loads alive: the last task holding one
  // removes its entry, so the table holds only loads in progress.
  using InFlightFetches = std::unordered_map<BlobId, std::weak_ptr<InFlightFetch>>;
  // One task's hold on a load; releasing it removes the entry once no task holds the load.
  class FetchHold;

  // The segment from memory or disk (a disk hit is then kept in memory), or null.
  [[nodiscard]] asio::awaitable<SegmentBytes> get_cached(const BlobId& id);
  // Loads `id` once its turn is held, records the outcome and counts it.
  [[nodiscard]] asio::awaitable<std::expected<SegmentBytes, StoreError>> load_segment(
      const BlobId& id, InFlightFetch& fetch, const SegmentLoader& load);

  SegmentCache(DiskTier disk, std::uint64_t memory_bytes);

  enum class Admitted { Yes, NoSpace, Failed };
  Admitted place_segment(DiskTier& disk, const BlobId& id, std::span<const std::uint8_t> bytes);
  void store_disk_gauges(const DiskTier& disk);
  void store_memory_gauges(const MemoryTier& memory);

  // The native form of the disk tier's directory / "objects", kept here to be read lock-free.
  const std::string objects_directory_;
  // The disk tier's open `objects` directory, where reads start without taking the disk lock; the
  // tier keeps it open for as long as the cache lives.
  const int objects_fd_;
  PoisonableLock<DiskTier> disk_;
  std::shared_ptr<SegmentCacheStats> stats_;
  std::uint64_t memory_bytes_;
  PoisonableLock<MemoryTier> memory_;
  PoisonableLock<InFlightFetches> in_flight_;
};

}  // namespace tavoro::store
