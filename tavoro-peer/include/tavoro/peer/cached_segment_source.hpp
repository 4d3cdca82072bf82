// Segments read through the on-disk segment cache, so that each is fetched from storage once and
// then kept locally. Roots pass through uncached: they change as the transactor publishes.
#pragma once

#include <memory>

#include "tavoro/peer/segment_source.hpp"
#include "tavoro/store/segment_cache/segment_cache.hpp"

namespace tavoro::peer {

// A source that owns `cache` (REQUIRES: not null; released with the source, which flushes it)
// in front of `inner`. fetch_segment: the memory tier, then the disk tier, then `inner`;
// concurrent misses of one segment make one fetch from `inner` and share its bytes or its
// absence; bytes from `inner` that do not hash to the id fail with DigestMismatch and are not
// cached; a failure of `inner` is returned unchanged and caches nothing (SegmentCache::get).
// Callers share the cache's immutable copy of the bytes. A poisoned cache lock is a broken
// invariant: the operation throws CacheLockPoisoned ("cache lock poisoned"). fetch_root: `inner`'s,
// unchanged. Cannot fail.
[[nodiscard]] SharedSegmentSource cached_segment_source(std::shared_ptr<store::SegmentCache> cache,
                                                        SharedSegmentSource inner);

}  // namespace tavoro::peer
