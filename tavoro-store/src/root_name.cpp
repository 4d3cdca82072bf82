#include "tavoro/store/root_name.hpp"

#include <fcntl.h>
#include <sys/file.h>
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
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(StoreError::io({errno, std::generic_category()}));
  RootLock lock(fd);
  // flock locks belong to the open file description, so two threads that each opened the file
  // exclude each other just as two processes do.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(StoreError::io({errno, std::generic_category()}));
  }
  return lock;
}

}  // namespace tavoro::store
