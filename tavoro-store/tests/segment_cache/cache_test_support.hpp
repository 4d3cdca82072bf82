// Fixtures shared by the segment cache tests: a scratch directory and segments with their ids.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "tavoro/store/blob_id.hpp"
#include "tavoro/store/segment_cache/segment_cache.hpp"

namespace tavoro::store {

// How test failures show an id.
inline void PrintTo(const BlobId& id, std::ostream* out) {
  *out << id.text();
}

// What the tests look at inside a cache: the disk tier's index, under the cache's own lock.
struct SegmentCacheTestAccess {
  static PoisonableLock<DiskTier>::Guard lock_disk(SegmentCache& cache) {
    return cache.disk_.lock();
  }
  // How many reads hold the load of `id` now in flight (0 when none is).
  static long fetch_holders(SegmentCache& cache, const BlobId& id) {
    auto in_flight = cache.in_flight_.lock();
    auto entry = in_flight->find(id);
    return entry == in_flight->end() ? 0 : entry->second.use_count();
  }
  // How many loads the in-flight table lists.
  static std::size_t fetches_listed(SegmentCache& cache) { return cache.in_flight_.lock()->size(); }
};

}  // namespace tavoro::store

namespace tavoro::store::testing {

// A fresh directory under the system's temporary directory, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavoro-cache-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A segment: `size` bytes derived from `seed`, and its id.
struct Segment {
  std::vector<std::uint8_t> bytes;
  BlobId id = blob_id_of({});
};

inline Segment make_segment(std::size_t size, std::uint32_t seed) {
  Segment segment;
  segment.bytes.resize(size);
  std::uint32_t state = seed * 2654435761u + 1;
  for (auto& byte : segment.bytes) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<std::uint8_t>(state >> 24);
  }
  segment.id = blob_id_of(segment.bytes);
  return segment;
}

inline void write_file(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The path of an object file of `id` under `dir` as the cache lays it out.
inline std::filesystem::path object_file(const std::filesystem::path& dir, std::string_view id) {
  return dir / "objects" / std::string(id.substr(0, 2)) / std::string(id.substr(2));
}
inline std::filesystem::path object_file(const std::filesystem::path& dir, const BlobId& id) {
  return object_file(dir, id.text());
}

// Holds the cache's disk lock while the guard lives. Never across an await.
inline PoisonableLock<DiskTier>::Guard lock_disk(SegmentCache& cache) {
  return SegmentCacheTestAccess::lock_disk(cache);
}

// Opens a cache, failing the running test (and giving null) when that fails.
inline std::shared_ptr<SegmentCache> open_cache(const std::filesystem::path& dir,
                                                std::uint64_t capacity = 1 << 20,
                                                std::uint64_t memory = 0) {
  auto cache = SegmentCache::open({dir, capacity, memory});
  if (!cache) ADD_FAILURE() << cache.error().text;
  return cache ? *cache : nullptr;
}

}  // namespace tavoro::store::testing
