// PeerConfig: everything an embedded peer needs before it starts. A plain value: built, moved
// into the peer, then never changed. The sources it holds are shared.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavoro/peer/class_key_source.hpp"
#include "tavoro/peer/segment_source.hpp"
#include "tavoro/peer/tls_options.hpp"
#include "tavoro/store/segment_cache/segment_cache_stats.hpp"
#include "tavoro/store/store_error.hpp"

namespace tavoro::peer {

// A span of time: whole seconds and the nanoseconds below one second.
struct Duration {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;

  // The same span for timers. Spans beyond what the clock holds (some hundred years) saturate.
  [[nodiscard]] std::chrono::nanoseconds to_chrono() const noexcept;

  friend bool operator==(const Duration&, const Duration&) = default;
};

// Where and how large the segment cache is; handed unchanged to SegmentCache::open.
struct SegmentCacheSettings {
  std::filesystem::path directory;
  std::uint64_t capacity_bytes = 0;
  std::uint64_t memory_bytes = 0;
};

// What a configuration records of its opened segment cache.
struct SegmentCacheInfo {
  std::shared_ptr<store::SegmentCacheStats> stats;
  std::uint64_t capacity_bytes = 0;
  std::uint64_t memory_bytes = 0;
};

struct PeerConfig {
  // Transactor endpoints in the order they are tried; the peer start refuses an empty list.
  std::vector<std::string> endpoints;
  // The database the peer follows.
  std::string database;
  // Bearer token sent with every gRPC call of the peer.
  std::optional<std::string> token;
  // TLS settings of every channel the peer opens; none: plain channels.
  std::optional<ChannelTlsSettings> tls;
  // First wait before the subscription reconnects, and the wait between failover retries of a
  // local transaction.
  Duration reconnect_delay{.seconds = 0, .nanos = 100'000'000};
  // Upper bound of the doubling reconnect wait.
  Duration max_reconnect_delay{.seconds = 5, .nanos = 0};
  // How long a local transaction keeps retrying failover errors.
  Duration failover_window{.seconds = 30, .nanos = 0};
  // Silence limit of the live subscription stream; none: derived from the heartbeat interval.
  std::optional<Duration> idle_timeout;
  // Where the peer start reads the published snapshot; none: from the transactor alone.
  SharedSegmentSource segment_source;
  // Outside provider of protection-class keys and storage keys; none: no keys are held.
  SharedClassKeySource class_key_source;
  // The opened segment cache in front of segment_source, when there is one.
  std::optional<SegmentCacheInfo> segment_cache;
};

// A configuration for one endpoint and database, every other field at its default.
// Cannot fail.
[[nodiscard]] PeerConfig single_endpoint_config(std::string endpoint, std::string database);

// `config` reading its snapshot from `source`: the source it held before is released and its
// segment cache record cleared. Cannot fail.
[[nodiscard]] PeerConfig with_segment_source(PeerConfig config, SharedSegmentSource source);

// `config` reading its snapshot from `source` through a segment cache opened with `settings`:
// the new source owns the cache, and `segment_cache` records its counters and sizes. Fails with
// the cache's open error (capacity 0: "cache capacity must be non-zero"; memory above capacity:
// "memory cache exceeds total capacity"; a directory another cache owns; I/O); then the
// configuration and the source are released and nothing stays open.
[[nodiscard]] std::expected<PeerConfig, store::IoError> with_segment_cache(
    PeerConfig config, SharedSegmentSource source, SegmentCacheSettings settings);

}  // namespace tavoro::peer
