// Counters of the segment cache, shared by the cache and the peer's cached segment source.
//
// Each counter is updated on its own with an atomic add or store; readers see each one on its
// own, with no snapshot across counters.
#pragma once

#include <atomic>
#include <cstdint>

namespace tavoro::store {

struct SegmentCacheStats {
  using Counter = std::atomic<std::uint64_t>;

  Counter memory_hits{0};
  Counter memory_misses{0};
  Counter disk_hits{0};
  Counter disk_misses{0};
  Counter source_fetches{0};
  Counter source_missing{0};
  Counter source_failures{0};
  Counter coalesced_fetches{0};
  Counter admissions{0};
  Counter admissions_rejected{0};
  Counter admission_failures{0};
  Counter evicted_entries{0};
  Counter evicted_bytes{0};
  Counter corrupt_entries{0};
  Counter disk_bytes{0};
  Counter disk_entries{0};
  Counter memory_bytes_used{0};
  Counter memory_entries{0};
  Counter memory_hit_bytes{0};
  Counter disk_hit_bytes{0};
  Counter source_bytes{0};

  // The counters are independent tallies; no ordering with other memory is implied.
  static void add(Counter& counter, std::uint64_t amount) noexcept {
    counter.fetch_add(amount, std::memory_order_relaxed);
  }
  static void set(Counter& counter, std::uint64_t value) noexcept {
    counter.store(value, std::memory_order_relaxed);
  }
};

}  // namespace tavoro::store
