// The options of the connect-type entry points as checked on the calling thread, before any
// work is handed to the runtime. Plain C++: no Python object is involved.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace tavoro::python {

// TLS for a channel: verify the server against `ca_pem` (absent: no custom CA) and, when given,
// expect the name `domain` instead of the endpoint's host.
struct TlsOptions {
  std::optional<std::vector<std::uint8_t>> ca_pem;
  std::optional<std::string> domain;
};

struct SegmentCacheSettings {
  std::string directory;
  std::uint64_t capacity_bytes = 0;
  std::uint64_t memory_bytes = 0;
};

// The memory tier a cache gets when none is given: the capacity, at most 64 MiB.
inline constexpr std::uint64_t kDefaultSegmentCacheMemoryBytes = 64ULL * 1024 * 1024;

// What the caller passed for the TLS parameters, converted.
struct TlsArguments {
  bool tls = false;
  std::optional<std::vector<std::uint8_t>> tls_ca;
  std::optional<std::string> tls_domain;
};

// What connect_local's caller passed, converted.
struct ConnectLocalArguments {
  std::vector<std::string> endpoints;
  std::string database;
  std::optional<std::string> token;
  TlsArguments tls;
  bool direct_storage = false;
  std::optional<std::string> segment_cache_directory;
  std::optional<std::uint64_t> segment_cache_capacity_bytes;
  std::optional<std::uint64_t> segment_cache_memory_bytes;
};

// The options that a local connection is opened with.
struct ConnectLocalOptions {
  std::vector<std::string> endpoints;
  std::string database;
  std::optional<std::string> token;
  std::optional<TlsOptions> tls;
  bool direct_storage = false;
  // Present exactly when a cache directory was given.
  std::optional<SegmentCacheSettings> segment_cache;
};

// With `tls`, TLS options holding the CA and domain (either may be absent); without it, none,
// unless a CA or domain was given (an empty one included), which fails with "custom TLS options
// require an https:// endpoint". The error is the text of a ValueError.
[[nodiscard]] std::expected<std::optional<TlsOptions>, std::string> tls_options_from_args(
    TlsArguments args);

// Checks, in order: the TLS options; with a cache directory, that a capacity is given ("segment
// cache requires both a directory and capacity") and that direct storage is on ("segment cache
// requires direct_storage=True"); without one, that neither capacity nor memory tier is given
// (the capacity error). The memory tier defaults to the capacity capped at 64 MiB; nothing
// relates a given memory tier to the capacity. The error is the text of a ValueError.
[[nodiscard]] std::expected<ConnectLocalOptions, std::string> connect_local_options(
    ConnectLocalArguments args);

}  // namespace tavoro::python
