// The cache's whole read path: memory, disk, the loader, admission, one load per segment at a time.
// (Awaited operations are bound to names first: g++ 12 can destroy temporaries of a co_await
// expression twice.)
#include <utility>

#include "tavoro/runtime/async_mutex.hpp"
#include "tavoro/runtime/blocking.hpp"
#include "tavoro/store/segment_cache/segment_cache.hpp"

namespace tavoro::store {

asio::awaitable<SegmentBytes> SegmentCache::get_cached(const BlobId& id) {
  if (SegmentBytes bytes = get_memory(id)) co_return bytes;
  auto reading = read_disk(id);
  SegmentBytes bytes = co_await std::move(reading);
  if (bytes) insert_memory(id, bytes);
  co_return bytes;
}

struct SegmentCache::InFlightFetch {
  runtime::AsyncMutex turn;
  bool attempted = false;
};

std::shared_ptr<SegmentCache::InFlightFetch> SegmentCache::join_fetch(const BlobId& id) {
  auto in_flight = in_flight_.lock();
  auto [entry, created] = in_flight->try_emplace(id);
  if (created) entry->second = std::make_shared<InFlightFetch>();
  return entry->second;
}

void SegmentCache::end_fetch(const BlobId& id, const std::shared_ptr<InFlightFetch>& fetch) {
  auto in_flight = in_flight_.lock();
  // Tasks that joined this load still hold it; a later miss starts a fresh one.
  if (auto entry = in_flight->find(id); entry != in_flight->end() && entry->second == fetch)
    in_flight->erase(entry);
}

asio::awaitable<std::expected<SegmentBytes, StoreError>> SegmentCache::get(BlobId id,
                                                                           SegmentLoader load) {
  auto looking = get_cached(id);
  if (SegmentBytes bytes = co_await std::move(looking)) co_return bytes;
  const std::shared_ptr<InFlightFetch> fetch = join_fetch(id);
  auto locking = fetch->turn.lock();
  runtime::AsyncMutexGuard guard = co_await std::move(locking);
  // A load that had the turn before this task has cached the segment, unless it failed or was
  // not admitted.
  if (fetch->attempted) {
    auto looking_again = get_cached(id);
    if (SegmentBytes bytes = co_await std::move(looking_again)) co_return bytes;
  }
  fetch->attempted = true;
  auto loading = load(id);
  auto loaded = co_await std::move(loading);
  if (loaded && *loaded) {
    auto bytes = std::make_shared<const Bytes>(std::move(**loaded));
    // Admission writes files: it runs on the blocking pool. Its failures are only counted. The
    // job lets go of the cache before this task resumes, so the cache's owner can close it as
    // soon as get() returns.
    auto admit_bytes = [self = shared_from_this(), id, bytes]() mutable {
      self->admit(id, *bytes);
      self.reset();
    };
    auto admitted = co_await runtime::spawn_blocking(std::move(admit_bytes));
    (void)admitted;
    insert_memory(id, bytes);
    end_fetch(id, fetch);
    co_return SegmentBytes(std::move(bytes));
  }
  end_fetch(id, fetch);
  if (!loaded) co_return std::unexpected(std::move(loaded).error());
  co_return SegmentBytes();
}

}  // namespace tavoro::store
