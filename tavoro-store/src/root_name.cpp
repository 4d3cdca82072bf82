/*
 * Builds and checks root names, maps them to paths under the store's "roots" directory, and takes
 * a per-root exclusive file lock. lock_root_file validates the name, opens the store and roots
 * directories, then lets lock_root_file_at open and lock the file relative to the roots
 * descriptor. The resulting RootLock owns the descriptor, and the lock lasts until that is closed.
 */
#include "tavoro/store/root_name.hpp"

#include "file_io.hpp"
#include "root_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

namespace tavoro::store {

std::string database_root_name(std::string_view database) {
  return std::string("db:").append(database);
}

std::string meta_root_name(std::string_view database) {
  return std::string("meta:").append(database);
}

// A dot in first position starts a name, not an extension: "a.b.lock" gives "lock", while ".lock"
// and "a" give nothing.
std::string_view extension_of(std::string_view file_name) {
  auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return file_name.substr(dot + 1);
}

// Replaces only the last extension: with "lock", "a.b" becomes "a.lock", and so does plain "a", so
// those two roots share one lock file.
std::string with_extension(std::string_view file_name, std::string_view extension) {
  auto dot = file_name.rfind('.');
  std::string_view stem =
      (dot == std::string_view::npos || dot == 0) ? file_name : file_name.substr(0, dot);
  return std::string(stem).append(".").append(extension);
}

std::expected<std::filesystem::path, StoreError> root_path(const std::filesystem::path& store_root,
                                                           std::string_view name) {
  auto ext = extension_of(name);
  // The length 3 is explicit so that the NUL counts as a refused character. The "lock" and "tmp"
  // extensions are refused so that a root cannot take the name of a lock file.
  bool refused = name.empty() || name == "." || name == ".." ||
                 name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos ||
                 ext == "lock" || ext == "tmp";
  if (refused) return std::unexpected(StoreError::invalid_root_name(std::string(name)));
  return store_root / "roots" / name;
}

RootLock::~RootLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

std::expected<RootLock, StoreError> lock_root_file_at(int roots_dir,
                                                      const std::filesystem::path& roots_path,
                                                      std::string_view name) {
  const std::string lock_name = with_extension(name, "lock");
  const std::filesystem::path lock_path = roots_path / lock_name;
  auto failure = [](IoError error) { return std::unexpected(StoreError::io(std::move(error))); };
  auto not_regular = [&] { return failure(not_a_regular_file(lock_path)); };
  // A link or special file planted in the lock file's place is neither followed nor opened: the
  // lock must not create or touch anything outside the store.
  struct stat info {};
  // A failed look, such as when the file does not exist yet, is not an error here; openat creates
  // the file or reports the problem.
  if (::fstatat(roots_dir, lock_name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
      !S_ISREG(info.st_mode)) {
    return not_regular();
  }
  int fd = ::openat(roots_dir, lock_name.c_str(),
                    O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0 && errno == ELOOP) return not_regular();
  if (fd < 0) return failure(last_io_error());
  // From here on the descriptor is owned, so every early return below closes it.
  RootLock lock(fd);
  // Checked again on the opened file itself, because the entry may have been swapped between the
  // look and the open.
  if (::fstat(fd, &info) != 0) return failure(last_io_error());
  if (!S_ISREG(info.st_mode)) return not_regular();
  // flock locks belong to the open file description, so two threads that each opened the file
  // exclude each other just as two processes do.
  while (::flock(fd, LOCK_EX) != 0) {
    // A signal can interrupt the wait, which is then resumed. O_NONBLOCK affects the open only;
    // flock still waits for the current holder.
    if (errno != EINTR) return failure(last_io_error());
  }
  return lock;
}

std::expected<RootLock, StoreError> lock_root_file(const std::filesystem::path& store_root,
                                                   std::string_view name) {
  // Called only for its name check; the path it builds is dropped, since the file is opened
  // relative to a descriptor.
  if (auto path = root_path(store_root, name); !path)
    return std::unexpected(std::move(path).error());
  const std::filesystem::path roots_path = store_root / "roots";
  auto top = open_directory(store_root);
  if (!top) return std::unexpected(StoreError::io(std::move(top).error()));
  // A missing roots directory is reported as an I/O error, not created.
  auto roots = open_own_directory(top->get(), "roots", roots_path, /*create=*/false);
  if (!roots) return std::unexpected(StoreError::io(std::move(roots).error()));
  return lock_root_file_at(roots->get(), roots_path, name);
}

}  // namespace tavoro::store
