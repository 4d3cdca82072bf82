#include "tavoro/store/segment_cache/segment_cache.hpp"

#include <string>
#include <utility>

#include "cache_log.hpp"

namespace tavoro::store {
namespace {

using Stats = SegmentCacheStats;

}  // namespace

std::expected<std::shared_ptr<SegmentCache>, IoError> SegmentCache::open(
    SegmentCacheConfig config) {
  if (config.capacity_bytes == 0) {
    return std::unexpected(
        io_error(std::errc::invalid_argument, "cache capacity must be non-zero"));
  }
  if (config.capacity_bytes < config.memory_bytes) {
    return std::unexpected(
        io_error(std::errc::invalid_argument, "memory cache exceeds total capacity"));
  }
  auto disk = DiskTier::open(std::move(config.directory), config.capacity_bytes);
  if (!disk) return std::unexpected(disk.error());
  return std::shared_ptr<SegmentCache>(new SegmentCache(std::move(*disk), config.memory_bytes));
}

SegmentCache::SegmentCache(DiskTier disk, std::uint64_t memory_bytes)
    : objects_directory_((disk.directory() / "objects").native()),
      objects_fd_(disk.objects_fd()),
      disk_(std::move(disk)),
      stats_(std::make_shared<SegmentCacheStats>()),
      memory_bytes_(memory_bytes),
      memory_(memory_bytes) {
  store_disk_gauges(*disk_.lock());
}

SegmentCache::~SegmentCache() {
  // Disk hits keep their generations only in memory; write them back so that the order of last
  // use survives a restart. A poisoned lock must not keep the directory locked or leak the maps.
  disk_.lock_ignoring_poison()->flush_generations();
}

std::filesystem::path SegmentCache::object_path(const BlobId& id) const {
  return cache_object_file(objects_directory_, id);
}

SegmentBytes SegmentCache::get_memory(const BlobId& id) {
  auto memory = memory_.lock();
  SegmentBytes bytes = memory->get(id);
  if (bytes) {
    Stats::add(stats_->memory_hits, 1);
    Stats::add(stats_->memory_hit_bytes, bytes->size());
  } else {
    Stats::add(stats_->memory_misses, 1);
  }
  return bytes;
}

void SegmentCache::insert_memory(const BlobId& id, SegmentBytes bytes) {
  if (memory_bytes_ == 0 || memory_bytes_ < bytes->size()) return;
  auto memory = memory_.lock();
  memory->insert(id, std::move(bytes));
  store_memory_gauges(*memory);
}

void SegmentCache::forget_memory(std::span<const EvictedEntry> evicted) {
  std::uint64_t evicted_bytes = 0;
  {
    auto memory = memory_.lock();
    bool changed = false;
    for (const EvictedEntry& entry : evicted) {
      changed = memory->remove(entry.id) || changed;
      evicted_bytes += entry.size;
    }
    if (changed) store_memory_gauges(*memory);
  }
  Stats::add(stats_->evicted_entries, evicted.size());
  Stats::add(stats_->evicted_bytes, evicted_bytes);
}

void SegmentCache::admit(const BlobId& id, std::span<const std::uint8_t> bytes) {
  auto disk = disk_.lock();
  if (disk->capacity_bytes() < entry_charge(bytes.size())) {
    Stats::add(stats_->admissions_rejected, 1);
    return;
  }
  Admitted admitted = place_segment(*disk, id, bytes);
  if (admitted == Admitted::Yes) Stats::add(stats_->admissions, 1);
  if (admitted != Admitted::Yes) Stats::add(stats_->admission_failures, 1);
  store_disk_gauges(*disk);
}

SegmentCache::Admitted SegmentCache::place_segment(DiskTier& disk, const BlobId& id,
                                                   std::span<const std::uint8_t> bytes) {
  if (IndexEntry* entry = disk.find(id)) {
    // Already cached: the bytes are the same by their digest, so only the use is recorded.
    entry->generation = disk.next_generation();
    if (auto written = disk.write_index(); !written) {
      warn_segment("segment cache admission failed", written.error(), id);
      return Admitted::Failed;
    }
    return Admitted::Yes;
  }
  std::vector<EvictedEntry> evicted;
  auto made = disk.make_space(disk.capacity_bytes() - entry_charge(bytes.size()), evicted);
  forget_memory(evicted);  // the memory lock nests inside the disk lock, never the other way
  if (!made) {
    warn_segment("segment cache could not make admission space", made.error(), id);
    return Admitted::NoSpace;
  }
  const std::uint64_t generation = disk.next_generation();
  // The object file is complete and in place before the index names it, so a crash at any point
  // leaves an index whose every entry verifies (or an extra file the next open picks up).
  auto stored = disk.store_object(id, bytes, generation);
  if (stored) {
    disk.insert_entry(id, bytes.size(), generation);
    stored = disk.write_index();
  }
  if (!stored) {
    warn_segment("segment cache admission failed", stored.error(), id);
    return Admitted::Failed;
  }
  return Admitted::Yes;
}

void SegmentCache::store_disk_gauges(const DiskTier& disk) {
  Stats::set(stats_->disk_bytes, disk.charged_bytes());
  Stats::set(stats_->disk_entries, disk.index().size());
}

void SegmentCache::store_memory_gauges(const MemoryTier& memory) {
  Stats::set(stats_->memory_bytes_used, memory.bytes_used());
  Stats::set(stats_->memory_entries, memory.entries());
}

}  // namespace tavoro::store
