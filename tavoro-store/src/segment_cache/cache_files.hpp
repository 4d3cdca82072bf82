// File operations of the segment cache, as plain system calls whose failures are IoError values.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tavoro/store/segment_cache/io_error.hpp"

namespace tavoro::store::cache_files {

// Creates or truncates `path`, writes `bytes`, flushes the file to stable storage and closes it.
[[nodiscard]] std::expected<void, IoError> write_synced(const std::filesystem::path& path,
                                                        std::span<const std::uint8_t> bytes);

// Writes `bytes` to `temporary` as write_synced does, then renames it over `target`, so that
// `target` holds either its previous content or all of the new one.
[[nodiscard]] std::expected<void, IoError> replace_file(const std::filesystem::path& temporary,
                                                        const std::filesystem::path& target,
                                                        std::span<const std::uint8_t> bytes);

[[nodiscard]] std::expected<void, IoError> rename_file(const std::filesystem::path& from,
                                                       const std::filesystem::path& to);

// Deletes a file; true when it existed, false when it did not (not an error).
[[nodiscard]] std::expected<bool, IoError> remove_file(const std::filesystem::path& path);

// The whole content of a file.
[[nodiscard]] std::expected<std::string, IoError> read_text(const std::filesystem::path& path);

// The whole content of an object file that the index says holds `expected_size` bytes. Fails
// (kind bad message) when the file's length differs, or when it is not a regular file, without
// reading it (a link is not followed, a FIFO is not waited on).
[[nodiscard]] std::expected<std::vector<std::uint8_t>, IoError> read_object(
    const std::string& path, std::uint64_t expected_size);

[[nodiscard]] std::expected<void, IoError> create_directories(const std::filesystem::path& path);

// The length of a directory entry as the listing reports it (a link is not followed), and
// whether it is a directory or a regular file.
struct EntryInfo {
  bool is_directory = false;
  bool is_regular = false;
  std::uint64_t size = 0;
};
[[nodiscard]] std::expected<EntryInfo, IoError> entry_info(const std::filesystem::path& path);

// The names in a directory, in the order the system lists them.
[[nodiscard]] std::expected<std::vector<std::string>, IoError> list_names(
    const std::filesystem::path& directory);

}  // namespace tavoro::store::cache_files
