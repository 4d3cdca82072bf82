// Exclusive ownership of a segment cache directory, through a lock of the operating system on its
// LOCK file.
#pragma once

#include <expected>
#include <filesystem>
#include <utility>

#include "tavoro/store/owned_fd.hpp"
#include "tavoro/store/segment_cache/io_error.hpp"

namespace tavoro::store {

// The open LOCK file of a cache directory with an exclusive lock on its whole range. Dropping it
// closes the file, which releases the lock; the file itself stays.
class DirectoryLock {
 public:
  // Opens `lock_path` for reading and writing (creating it when missing) and locks it without
  // waiting. A second holder fails, whether it is another process or another open handle in this
  // one: the error has the locking error's kind and the message
  // "segment cache directory is already owned: " followed by the locking error's text.
  // Failing to open the file gives the open error itself. A symbolic link or anything else that is
  // not a regular file at `lock_path` is refused with an error naming it: the lock neither
  // follows a link out of the directory nor waits on a FIFO.
  [[nodiscard]] static std::expected<DirectoryLock, IoError> acquire(
      const std::filesystem::path& lock_path);

 private:
  explicit DirectoryLock(Fd file) : file_(std::move(file)) {}
  Fd file_;
};

}  // namespace tavoro::store
