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

// The failure of the system call that just failed, as a store's I/O error.
std::unexpected<IoError> os_failure() {
  const std::error_code ec = last_error();
  return std::unexpected(IoError{ec, ec.message()});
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

}  // namespace

std::expected<Bytes, std::error_code> read_whole_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(last_error());
  Bytes content;
  std::uint8_t buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_error());
    if (n == 0) return content;
    content.insert(content.end(), buffer, buffer + n);
  }
}

IoError not_a_regular_file(const std::filesystem::path& path) {
  return {std::make_error_code(std::errc::invalid_argument),
          fmt::format("{} is not a regular file", lossy_utf8(path.native()))};
}

std::expected<Bytes, IoError> read_regular_file(const std::filesystem::path& path,
                                                std::uint64_t limit) {
  auto not_regular = [&] { return std::unexpected(not_a_regular_file(path)); };
  // Look before opening: opening a device may have effects of its own. The descriptor is checked
  // again below, since the entry may be replaced in between.
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return os_failure();
  if (!S_ISREG(info.st_mode)) return not_regular();
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ELOOP) return not_regular();
    return os_failure();
  }
  if (::fstat(fd.get(), &info) != 0) return os_failure();
  if (!S_ISREG(info.st_mode)) return not_regular();
  const auto too_large = [&] {
    return std::unexpected(IoError{
        std::make_error_code(std::errc::file_too_large),
        fmt::format("{} is larger than the limit of {} bytes", lossy_utf8(path.native()), limit)});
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

std::error_code write_durable_file(const std::filesystem::path& path,
                                   std::span<const std::uint8_t> bytes, bool exclusive) {
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
  Fd fd(::open(path.c_str(), flags, 0644));
  if (fd.get() < 0) return last_error();
  if (auto ec = write_all(fd.get(), bytes)) return ec;
  if (::fsync(fd.get()) != 0) return last_error();
  return fd.close();
}

std::error_code sync_directory(const std::filesystem::path& directory) {
  Fd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return last_error();
  if (::fsync(fd.get()) != 0) return last_error();
  return fd.close();
}

DurableRename rename_durably(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return {last_error(), false};
  return {sync_directory(to.parent_path()), true};
}

std::string unique_temp_name(const std::string& final_name) {
  thread_local std::mt19937_64 random{std::random_device{}()};
  return fmt::format("{}.{:016x}.tmp", final_name, random());
}

}  // namespace tavoro::store
