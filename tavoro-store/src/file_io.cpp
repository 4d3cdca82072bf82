#include "file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "tavoro/store/quoted_text.hpp"

namespace tavoro::store {
namespace {

std::error_code last_error() {
  return {errno, std::generic_category()};
}

std::unexpected<IoError> os_failure() {
  return std::unexpected(last_io_error());
}

std::error_code write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_error();
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// The error for an entry where a directory of the tree belongs but something else is found.
IoError not_own_directory(int parent, const char* name, const std::filesystem::path& shown) {
  struct stat info {};
  const bool link =
      ::fstatat(parent, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
  const std::string path = lossy_utf8(shown.native());
  return {std::make_error_code(std::errc::not_a_directory),
          link ? fmt::format("{} is a symbolic link, which is not followed", path)
               : fmt::format("{} is not a directory", path)};
}

mode_t listed_type(unsigned char d_type) {
  switch (d_type) {
    case DT_REG:
      return S_IFREG;
    case DT_DIR:
      return S_IFDIR;
    case DT_LNK:
      return S_IFLNK;
    case DT_FIFO:
      return S_IFIFO;
    case DT_CHR:
      return S_IFCHR;
    case DT_BLK:
      return S_IFBLK;
    case DT_SOCK:
      return S_IFSOCK;
    default:
      return 0;
  }
}

}  // namespace

IoError last_io_error() {
  const std::error_code ec = last_error();
  return IoError{ec, ec.message()};
}

IoError not_a_regular_file(const std::filesystem::path& path) {
  return {std::make_error_code(std::errc::invalid_argument),
          fmt::format("{} is not a regular file", lossy_utf8(path.native()))};
}

std::expected<Fd, IoError> open_directory(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return os_failure();
  return fd;
}

std::expected<Fd, IoError> open_own_directory(int parent, const char* name,
                                              const std::filesystem::path& shown, bool create) {
  if (create && ::mkdirat(parent, name, 0755) != 0 && errno != EEXIST) return os_failure();
  // O_NOFOLLOW with O_DIRECTORY refuses a link to a directory as well (ENOTDIR).
  Fd fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() >= 0) return fd;
  if (errno == ENOTDIR || errno == ELOOP)
    return std::unexpected(not_own_directory(parent, name, shown));
  return os_failure();
}

std::expected<Bytes, IoError> read_regular_file(int dir, const char* name,
                                                const std::filesystem::path& shown,
                                                std::uint64_t limit) {
  auto not_regular = [&] { return std::unexpected(not_a_regular_file(shown)); };
  // Look before opening: opening a device may have effects of its own. The descriptor is checked
  // again below, since the entry may be replaced in between.
  struct stat info {};
  if (::fstatat(dir, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return os_failure();
  if (!S_ISREG(info.st_mode)) return not_regular();
  // Non-blocking, so that a FIFO swapped in after the look above fails the check below instead
  // of making the open wait for a writer.
  Fd fd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ELOOP) return not_regular();
    return os_failure();
  }
  if (::fstat(fd.get(), &info) != 0) return os_failure();
  if (!S_ISREG(info.st_mode)) return not_regular();
  const auto too_large = [&] {
    return std::unexpected(IoError{
        std::make_error_code(std::errc::file_too_large),
        fmt::format("{} is larger than the limit of {} bytes", lossy_utf8(shown.native()), limit)});
  };
  if (static_cast<std::uint64_t>(info.st_size) > limit) return too_large();
  Bytes content;
  content.reserve(static_cast<std::size_t>(info.st_size));
  std::uint8_t buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_failure();
    if (n == 0) return content;
    // The file may be growing while it is read.
    if (content.size() + static_cast<std::size_t>(n) > limit) return too_large();
    content.insert(content.end(), buffer, buffer + n);
  }
}

std::error_code write_new_file(int dir, const char* name, std::span<const std::uint8_t> bytes) {
  // O_EXCL refuses every existing entry, links included, so nothing but a new file is written.
  Fd fd(::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() < 0) return last_error();
  if (auto ec = write_all(fd.get(), bytes)) return ec;
  if (::fsync(fd.get()) != 0) return last_error();
  return fd.close();
}

std::error_code sync_directory(int dir) {
  if (::fsync(dir) != 0) return last_error();
  return {};
}

DurableRename rename_durably(int dir, const char* from, const char* to) {
  if (::renameat(dir, from, dir, to) != 0) return {last_error(), false};
  return {sync_directory(dir), true};
}

std::string unique_temp_name(const std::string& final_name) {
  thread_local std::mt19937_64 random{std::random_device{}()};
  return fmt::format("{}.{:016x}.tmp", final_name, random());
}

std::expected<DirectoryListing, IoError> DirectoryListing::open(int dir) {
  // fdopendir takes over the descriptor it is given, so it gets a copy of the caller's.
  Fd copy(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (copy.get() < 0) return os_failure();
  DIR* listing = ::fdopendir(copy.get());
  if (listing == nullptr) return os_failure();
  (void)copy.release();  // closed by closedir from now on
  return DirectoryListing(listing);
}

std::expected<std::optional<DirectoryEntry>, IoError> DirectoryListing::next() {
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir_.get());
    if (entry == nullptr) {
      if (errno != 0) return os_failure();
      return std::nullopt;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    mode_t type = listed_type(entry->d_type);
    struct stat info {};
    // Some file systems do not report types in listings; ask for the entry itself then.
    if (type == 0 && ::fstatat(fd(), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
      type = info.st_mode & S_IFMT;
    }
    return DirectoryEntry{std::string(name), type};
  }
}

}  // namespace tavoro::store
