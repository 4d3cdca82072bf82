#include "tavoro/store/segment_cache/directory_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "tavoro/core/message.hpp"

namespace tavoro::store {

std::expected<DirectoryLock, IoError> DirectoryLock::acquire(
    const std::filesystem::path& lock_path) {
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(io_error_from_errno(errno));
  // flock locks belong to the open file description, so they also exclude a second handle opened
  // by this very process, which record locks would not.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    IoError cause = io_error_from_errno(errno);
    ::close(fd);
    return std::unexpected(
        IoError{cause.code,
                core::render_message("segment cache directory is already owned: {}", cause.text)});
  }
  return DirectoryLock(fd);
}

DirectoryLock::~DirectoryLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace tavoro::store
