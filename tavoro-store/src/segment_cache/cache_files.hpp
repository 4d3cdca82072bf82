// File operations of the segment cache, as plain system calls whose failures are IoError values.
// Files are named relative to an open directory of the cache (file_io.hpp says why).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "tavoro/store/blob_id.hpp"
#include "tavoro/store/segment_cache/io_error.hpp"

namespace tavoro::store::cache_files {

// Writes `bytes` to the new file `temporary` in `temporary_dir`, flushes it to stable storage and
// closes it, then renames it over `target` in `target_dir`, so that `target` holds either its
// previous content or all of the new one. Whatever had the temporary name before (a leftover, a
// link, a FIFO) is removed first, never written through; a directory there is an error.
[[nodiscard]] std::expected<void, IoError> replace_file(int temporary_dir, const char* temporary,
                                                        int target_dir, const char* target,
                                                        std::span<const std::uint8_t> bytes);

// Renames `from` to `to`, both in `dir`.
[[nodiscard]] std::expected<void, IoError> rename_file(int dir, const char* from, const char* to);

// Deletes a file in `dir`; true when it existed, false when it did not (not an error).
[[nodiscard]] std::expected<bool, IoError> remove_file(int dir, const char* name);

// The whole content of the object file of `id` under the open `objects` directory, which the
// index says holds `expected_size` bytes. Fails (kind bad message) when the file's length
// differs, or when it or its subdirectory is not what the cache makes (a link is not followed, a
// FIFO is not waited on), without reading it.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, IoError> read_object(
    int objects_dir, const BlobId& id, std::uint64_t expected_size);

// Creates the directory at `path` and any missing parents (links on the way are followed: this is
// for the directory the caller names).
[[nodiscard]] std::expected<void, IoError> create_directories(const std::filesystem::path& path);

// The length of a directory entry as the listing reports it (a link is not followed), and
// whether it is a directory or a regular file.
struct EntryInfo {
  bool is_directory = false;
  bool is_regular = false;
  std::uint64_t size = 0;
};
[[nodiscard]] std::expected<EntryInfo, IoError> entry_info(int dir, const char* name);

// The names in the open directory `dir`, in the order the system lists them.
[[nodiscard]] std::expected<std::vector<std::string>, IoError> list_names(int dir);

}  // namespace tavoro::store::cache_files
