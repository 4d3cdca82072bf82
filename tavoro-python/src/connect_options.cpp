/*
 * Checks which connect arguments may go together and turns the accepted ones into option structs.
 * A refused combination comes back as an error text in std::expected, with no Python exception
 * raised here; an empty optional inside a success means that the feature is off.
 */
#include "connect_options.hpp"

#include <algorithm>
#include <utility>

namespace tavoro::python {
namespace {

constexpr const char* kCacheNeedsCapacity = "segment cache requires both a directory and capacity";

std::expected<std::optional<SegmentCacheSettings>, std::string> segment_cache_settings(
    ConnectLocalArguments& args) {
  // These tests ask whether a value was given, not what it is: a capacity of 0 counts as given.
  if (!args.segment_cache_directory) {
    if (args.segment_cache_capacity_bytes || args.segment_cache_memory_bytes) {
      return std::unexpected(kCacheNeedsCapacity);
    }
    return std::nullopt;
  }
  if (!args.segment_cache_capacity_bytes) return std::unexpected(kCacheNeedsCapacity);
  SegmentCacheSettings settings;
  settings.directory = std::move(*args.segment_cache_directory);
  settings.capacity_bytes = *args.segment_cache_capacity_bytes;
  // A given memory size is kept even above the capacity; only the default is capped. Capacity 1000
  // with no memory size gives 1000 when the default is larger.
  settings.memory_bytes = args.segment_cache_memory_bytes.value_or(
      std::min(settings.capacity_bytes, kDefaultSegmentCacheMemoryBytes));
  // Comes last, so a missing capacity is reported before missing direct storage.
  if (!args.direct_storage) {
    return std::unexpected("segment cache requires direct_storage=True");
  }
  return settings;
}

}  // namespace

std::expected<std::optional<TlsOptions>, std::string> tls_options_from_args(TlsArguments args) {
  if (args.tls) return TlsOptions{std::move(args.tls_ca), std::move(args.tls_domain)};
  if (args.tls_ca || args.tls_domain) {
    return std::unexpected("custom TLS options require an https:// endpoint");
  }
  return std::nullopt;
}

std::expected<ConnectLocalOptions, std::string> connect_local_options(ConnectLocalArguments args) {
  auto tls = tls_options_from_args(std::move(args.tls));
  if (!tls) return std::unexpected(std::move(tls.error()));
  // Takes `args` by reference and moves out only the directory, so the fields read below are still
  // whole.
  auto cache = segment_cache_settings(args);
  if (!cache) return std::unexpected(std::move(cache.error()));
  ConnectLocalOptions options;
  options.endpoints = std::move(args.endpoints);
  options.database = std::move(args.database);
  options.token = std::move(args.token);
  options.tls = std::move(*tls);
  options.direct_storage = args.direct_storage;
  options.segment_cache = std::move(*cache);
  return options;
}

}  // namespace tavoro::python
