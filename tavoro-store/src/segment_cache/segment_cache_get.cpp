// The cache's whole read path: memory, disk, the loader, admission, one load per segment at a time.
// (Awaited operations are bound to names first: g++ 12 can destroy temporaries of a co_await
// expression twice.)
#include <optional>
#include <utility>

#include "tavoro/runtime/async_mutex.hpp"
#include "tavoro/runtime/blocking.hpp"
#include "tavoro/store/segment_cache/segment_cache.hpp"

namespace tavoro::store {

using Stats = SegmentCacheStats;

asio::awaitable<SegmentBytes> SegmentCache::get_cached(const BlobId& id) {
  if (SegmentBytes bytes = get_memory(id)) co_return bytes;
  auto reading = read_disk(id);
  SegmentBytes bytes = co_await std::move(reading);
  if (bytes) insert_memory(id, bytes);
  co_return bytes;
}

struct SegmentCache::InFlightFetch {
  runtime::AsyncMutex turn;
  // Read and written only by the task holding the turn, which orders every access.
  bool attempted = false;
  // The outcome of a load that completed: the bytes, or null for a segment storage lacks.
  // Empty while no load has completed (or every one failed).
  std::optional<SegmentBytes> outcome;
};

class SegmentCache::FetchHold {
 public:
  // Joins the load of `id` in flight, or starts one (replacing an entry whose load is gone).
  FetchHold(SegmentCache& cache, BlobId id) : cache_(cache), id_(std::move(id)) {
    auto in_flight = cache_.in_flight_.lock();
    std::weak_ptr<InFlightFetch>& entry = (*in_flight)[id_];
    fetch_ = entry.lock();
    joined_ = fetch_ != nullptr;
    if (!joined_) {
      fetch_ = std::make_shared<InFlightFetch>();
      entry = fetch_;
    }
  }
  FetchHold(const FetchHold&) = delete;
  FetchHold& operator=(const FetchHold&) = delete;

  // Also when the task is dropped mid-way, so that no entry outlives its load. Teardown never
  // throws: a poisoned table is cleaned up all the same (an erase cannot break it further).
  ~FetchHold() {
    auto in_flight = cache_.in_flight_.lock_ignoring_poison();
    // References are only made under the table's lock (above), so an expired entry stays so.
    fetch_.reset();
    auto entry = in_flight->find(id_);
    if (entry != in_flight->end() && entry->second.expired()) in_flight->erase(entry);
  }

  [[nodiscard]] InFlightFetch& fetch() const noexcept { return *fetch_; }
  // Whether another task's load was in flight when this one joined.
  [[nodiscard]] bool joined() const noexcept { return joined_; }

 private:
  SegmentCache& cache_;
  BlobId id_;
  std::shared_ptr<InFlightFetch> fetch_;
  bool joined_ = false;
};

asio::awaitable<std::expected<SegmentBytes, StoreError>> SegmentCache::load_segment(
    const BlobId& id, InFlightFetch& fetch, const SegmentLoader& load) {
  fetch.attempted = true;
  auto loading = load(id);
  auto loaded = co_await std::move(loading);
  if (!loaded) {
    Stats::add(stats_->source_failures, 1);
    co_return std::unexpected(std::move(loaded).error());
  }
  if (!*loaded) {
    Stats::add(stats_->source_missing, 1);
    fetch.outcome = SegmentBytes();
    co_return SegmentBytes();
  }
  Stats::add(stats_->source_fetches, 1);
  // Storage that hands back other bytes than the id names must not seed the cache: every later
  // read would trust them.
  if (blob_id_of(**loaded) != id) co_return std::unexpected(StoreError::digest_mismatch(id));
  SegmentBytes bytes = std::move(*loaded);
  Stats::add(stats_->source_bytes, bytes->size());
  // Admission writes files: it runs on the blocking pool. Its failures are only counted. The job
  // lets go of the cache before this task resumes, so the cache's owner can close it as soon as
  // get() returns.
  auto admit_bytes = [self = shared_from_this(), id, bytes]() mutable {
    self->admit(id, *bytes);
    self.reset();
  };
  auto admitted = co_await runtime::spawn_blocking(std::move(admit_bytes));
  (void)admitted;
  insert_memory(id, bytes);
  fetch.outcome = bytes;
  co_return bytes;
}

asio::awaitable<std::expected<SegmentBytes, StoreError>> SegmentCache::get(BlobId id,
                                                                           SegmentLoader load) {
  if (SegmentBytes bytes = get_memory(id)) co_return bytes;
  auto rest = get_beyond_memory(std::move(id), std::move(load));
  co_return co_await std::move(rest);
}

asio::awaitable<std::expected<SegmentBytes, StoreError>> SegmentCache::get_beyond_memory(
    BlobId id, SegmentLoader load) {
  auto reading = read_disk(id);
  if (SegmentBytes bytes = co_await std::move(reading)) {
    insert_memory(id, bytes);
    co_return bytes;
  }
  // Declared before the turn's guard, so the turn is released before the hold.
  FetchHold hold(*this, id);
  if (hold.joined()) Stats::add(stats_->coalesced_fetches, 1);
  InFlightFetch& fetch = hold.fetch();
  auto locking = fetch.turn.lock();
  runtime::AsyncMutexGuard turn = co_await std::move(locking);
  if (fetch.outcome) {
    // A load that had the turn before this task completed: its outcome serves this task too.
    if (*fetch.outcome) Stats::add(stats_->source_bytes, (*fetch.outcome)->size());
    co_return *fetch.outcome;
  }
  if (fetch.attempted) {
    // The load before this task failed or was dropped; the segment may have arrived otherwise.
    auto looking_again = get_cached(id);
    if (SegmentBytes bytes = co_await std::move(looking_again)) co_return bytes;
  }
  auto loading = load_segment(id, fetch, load);
  co_return co_await std::move(loading);
}

}  // namespace tavoro::store
