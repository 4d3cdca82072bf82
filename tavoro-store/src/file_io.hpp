// Whole-file reads and durable whole-file writes for the directory-tree store.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <system_error>
#include <utility>

#include <unistd.h>

#include "tavoro/store/blob_id.hpp"
#include "tavoro/store/store_error.hpp"

namespace tavoro::store {

// Owns a file descriptor: closes it when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }
  // Closes now, reporting the error a deferred write may surface at close.
  std::error_code close() {
    const int fd = std::exchange(fd_, -1);
    return ::close(fd) == 0 ? std::error_code{} : std::error_code{errno, std::generic_category()};
  }

 private:
  int fd_;
};

// The whole content of `path`, or the operating system's error.
[[nodiscard]] std::expected<Bytes, std::error_code> read_whole_file(
    const std::filesystem::path& path);

// The error for a path where a regular file belongs but something else (a symbolic link, a FIFO,
// a device, a directory) is found.
[[nodiscard]] IoError not_a_regular_file(const std::filesystem::path& path);

// The whole content of the regular file at `path`. A symbolic link in its last component, or
// anything else that is not a regular file (a FIFO, a device), is refused without being read,
// and so is a file longer than `limit` bytes: a planted file can neither make the reader wait
// forever nor fill its memory. Fails with the operating system's error (no_such_file_or_directory
// when nothing is there), or with an error whose text names the path and the reason.
[[nodiscard]] std::expected<Bytes, IoError> read_regular_file(const std::filesystem::path& path,
                                                              std::uint64_t limit);

// Writes `bytes` to `path` (created or truncated; with `exclusive`, only created) and flushes
// them to stable storage before returning. A symbolic link at `path` is never followed.
[[nodiscard]] std::error_code write_durable_file(const std::filesystem::path& path,
                                                 std::span<const std::uint8_t> bytes,
                                                 bool exclusive);

// How a rename that is to survive a crash went: `error` is empty on success. When `in_place` is
// true the rename itself was done (readers see the new file) and only flushing the directory
// failed, so the change may be lost in a crash.
struct DurableRename {
  std::error_code error;
  bool in_place = false;
};

// Renames `from` onto `to` (replacing it) and flushes the directory, so that the change survives
// a crash once this succeeds.
[[nodiscard]] DurableRename rename_durably(const std::filesystem::path& from,
                                           const std::filesystem::path& to);

// Flushes a directory's entries to stable storage.
[[nodiscard]] std::error_code sync_directory(const std::filesystem::path& directory);

// A temporary file name beside `final_name` that no other writer uses: the name, a random part,
// and ".tmp".
[[nodiscard]] std::string unique_temp_name(const std::string& final_name);

}  // namespace tavoro::store
