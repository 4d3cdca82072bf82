#include "tavoro/store/root_name.hpp"

#include "file_io.hpp"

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

std::string_view extension_of(std::string_view file_name) {
  auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return file_name.substr(dot + 1);
}

std::string with_extension(std::string_view file_name, std::string_view extension) {
  auto dot = file_name.rfind('.');
  std::string_view stem =
      (dot == std::string_view::npos || dot == 0) ? file_name : file_name.substr(0, dot);
  return std::string(stem).append(".").append(extension);
}

std::expected<std::filesystem::path, StoreError> root_path(const std::filesystem::path& store_root,
                                                           std::string_view name) {
  auto ext = extension_of(name);
  bool refused = name.empty() || name == "." || name == ".." ||
                 name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos ||
                 ext == "lock" || ext == "tmp";
  if (refused) return std::unexpected(StoreError::invalid_root_name(std::string(name)));
  return store_root / "roots" / name;
}

RootLock::~RootLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

std::expected<RootLock, StoreError> lock_root_file(const std::filesystem::path& store_root,
                                                   std::string_view name) {
  auto path = root_path(store_root, name);
  if (!path) return std::unexpected(std::move(path).error());
  auto lock_path = path->parent_path() / with_extension(path->filename().native(), "lock");
  auto not_regular = [&] { return std::unexpected(StoreError::io(not_a_regular_file(lock_path))); };
  // A link or special file planted in the lock file's place is neither followed nor opened: the
  // lock must not create or touch anything outside the store.
  struct stat info {};
  if (::lstat(lock_path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) return not_regular();
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0 && errno == ELOOP) return not_regular();
  if (fd < 0) return std::unexpected(StoreError::io({errno, std::generic_category()}));
  RootLock lock(fd);
  if (::fstat(fd, &info) != 0)
    return std::unexpected(StoreError::io({errno, std::generic_category()}));
  if (!S_ISREG(info.st_mode)) return not_regular();
  // flock locks belong to the open file description, so two threads that each opened the file
  // exclude each other just as two processes do.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(StoreError::io({errno, std::generic_category()}));
  }
  return lock;
}

}  // namespace tavoro::store
