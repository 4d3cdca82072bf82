#include "tavoro/store/segment_cache/directory_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "file_io.hpp"
#include "tavoro/core/message.hpp"

namespace tavoro::store {

std::expected<DirectoryLock, IoError> DirectoryLock::acquire(
    const std::filesystem::path& lock_path) {
  auto not_regular = [&] { return std::unexpected(not_a_regular_file(lock_path)); };
  // Never through a link, so that nothing is created or locked outside the cache directory, and
  // only a regular file: a look first, since opening a device may have effects of its own, then
  // an open that does not wait (a FIFO swapped in meanwhile is refused below, not waited on).
  struct stat info {};
  if (::lstat(lock_path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) return not_regular();
  Fd file(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
  if (file.get() < 0 && (errno == ELOOP || errno == EISDIR)) return not_regular();
  if (file.get() < 0) return std::unexpected(io_error_from_errno(errno));
  if (::fstat(file.get(), &info) != 0) return std::unexpected(io_error_from_errno(errno));
  if (!S_ISREG(info.st_mode)) return not_regular();
  // flock locks belong to the open file description, so they also exclude a second handle opened
  // by this very process, which record locks would not.
  if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
    IoError cause = io_error_from_errno(errno);
    return std::unexpected(
        IoError{cause.code,
                core::render_message("segment cache directory is already owned: {}", cause.text)});
  }
  return DirectoryLock(std::move(file));
}

}  // namespace tavoro::store
