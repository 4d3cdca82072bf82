// Disk-tier reads. Kept apart from the rest of the cache because it is the one coroutine, and
// asio coroutines are slow to compile.
#include <string>
#include <utility>

#include "cache_files.hpp"
#include "cache_log.hpp"
#include "tavoro/runtime/blocking.hpp"
#include "tavoro/store/segment_cache/segment_cache.hpp"

namespace tavoro::store {
namespace {

using Stats = SegmentCacheStats;

// Runs on the blocking pool: the object file's bytes if it holds `size` bytes that hash to `id`.
std::expected<SegmentBytes, IoError> read_verified(int objects_dir, std::uint64_t size,
                                                   const BlobId& id) {
  auto bytes = cache_files::read_object(objects_dir, id, size);
  if (!bytes) return std::unexpected(bytes.error());
  if (blob_id_of(*bytes) != id) {
    return std::unexpected(
        io_error(std::errc::bad_message, "cached segment does not match its id"));
  }
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(*bytes));
}

}  // namespace

// Counts one disk read of an id as in progress, so that eviction passes it by, until the read
// ends; a read whose task is dropped mid-way ends when its frame is destroyed.
class SegmentCache::ReadInProgress {
 public:
  ReadInProgress(SegmentCache& cache, BlobId id) : cache_(&cache), id_(std::move(id)) {}
  ReadInProgress(const ReadInProgress&) = delete;
  ReadInProgress& operator=(const ReadInProgress&) = delete;
  ~ReadInProgress() {
    if (cache_ != nullptr) cache_->disk_.lock_ignoring_poison()->end_read(id_);
  }
  // Ends the read under a disk lock the caller already holds.
  void end(DiskTier& disk) {
    disk.end_read(id_);
    cache_ = nullptr;
  }

 private:
  SegmentCache* cache_;
  BlobId id_;
};

asio::awaitable<SegmentBytes> SegmentCache::read_disk(BlobId id) {
  auto keep_alive = shared_from_this();
  std::uint64_t size = 0;
  {
    auto disk = disk_.lock();
    IndexEntry* entry = disk->find(id);
    if (entry == nullptr) {
      Stats::add(stats_->disk_misses, 1);
      co_return nullptr;
    }
    size = entry->size;
    disk->begin_read(id);
  }
  ReadInProgress reading(*this, id);
  // Named, not a temporary inside the co_await: g++ 12 mishandles the lifetime of temporaries
  // with non-trivial destructors in an awaited expression.
  auto read_file = [objects = objects_fd_, size, id] { return read_verified(objects, size, id); };
  auto outcome = co_await runtime::spawn_blocking(std::move(read_file));

  auto disk = disk_.lock();
  reading.end(*disk);
  if (!outcome) {
    // The pool could not run the read; that says nothing about the entry, which stays.
    Stats::add(stats_->disk_misses, 1);
    co_return nullptr;
  }
  if (*outcome) {
    // A concurrent discard may have dropped the entry meanwhile; the bytes are verified either
    // way, but a generation is only recorded for an entry that still exists.
    if (IndexEntry* entry = disk->find(id)) entry->generation = disk->next_generation();
    Stats::add(stats_->disk_hits, 1);
    Stats::add(stats_->disk_hit_bytes, (**outcome)->size());
    co_return std::move(**outcome);
  }
  if (auto discarded = disk->discard_entry(id); !discarded) {
    warn_segment("segment cache could not discard corrupt entry", discarded.error(), id);
  }
  Stats::add(stats_->disk_misses, 1);
  Stats::add(stats_->corrupt_entries, 1);
  store_disk_gauges(*disk);
  co_return nullptr;
}

}  // namespace tavoro::store
