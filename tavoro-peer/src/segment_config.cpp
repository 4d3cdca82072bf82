// The configuration's snapshot source, with or without the segment cache in front of it.
#include <utility>

#include "tavoro/peer/cached_segment_source.hpp"
#include "tavoro/peer/peer_config.hpp"

namespace tavoro::peer {

// Uses the source directly and clears the cache info, so that a configuration that had a cache
// before does not keep reporting it.
PeerConfig with_segment_source(PeerConfig config, SharedSegmentSource source) {
  config.segment_source = std::move(source);
  config.segment_cache.reset();
  return config;
}

std::expected<PeerConfig, store::IoError> with_segment_cache(PeerConfig config,
                                                             SharedSegmentSource source,
                                                             SegmentCacheSettings settings) {
  auto cache = store::SegmentCache::open(
      {std::move(settings.directory), settings.capacity_bytes, settings.memory_bytes});
  // If the cache cannot be opened, the caller gets the error and no configuration.
  if (!cache) return std::unexpected(std::move(cache).error());
  // The stats must be taken before the next statement moves the cache into the source.
  config.segment_cache =
      SegmentCacheInfo{(*cache)->stats(), settings.capacity_bytes, settings.memory_bytes};
  config.segment_source = cached_segment_source(std::move(*cache), std::move(source));
  return config;
}

}  // namespace tavoro::peer
