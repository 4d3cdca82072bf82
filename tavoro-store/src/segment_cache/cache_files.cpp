#include "cache_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "file_io.hpp"
#include "tavoro/core/message.hpp"

namespace tavoro::store::cache_files {
namespace {

std::unexpected<IoError> last_error() {
  return std::unexpected(io_error_from_errno(errno));
}

// Reads into `buffer` until it is full or the file ends; returns how many bytes were read.
std::expected<std::size_t, IoError> read_up_to(int fd, std::span<std::uint8_t> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    ssize_t got = ::read(fd, buffer.data() + filled, buffer.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  return filled;
}

}  // namespace

std::expected<void, IoError> write_synced(const std::filesystem::path& path,
                                          std::span<const std::uint8_t> bytes) {
  if (std::error_code ec = write_durable_file(path, bytes, /*exclusive=*/false)) {
    return std::unexpected(IoError{ec, ec.message()});
  }
  return {};
}

std::expected<void, IoError> replace_file(const std::filesystem::path& temporary,
                                          const std::filesystem::path& target,
                                          std::span<const std::uint8_t> bytes) {
  if (auto written = write_synced(temporary, bytes); !written) return written;
  return rename_file(temporary, target);
}

std::expected<void, IoError> rename_file(const std::filesystem::path& from,
                                         const std::filesystem::path& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return last_error();
  return {};
}

std::expected<bool, IoError> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  return last_error();
}

std::expected<std::string, IoError> read_text(const std::filesystem::path& path) {
  auto bytes = read_whole_file(path);
  if (!bytes) return std::unexpected(IoError{bytes.error(), bytes.error().message()});
  return std::string(bytes->begin(), bytes->end());
}

std::expected<std::vector<std::uint8_t>, IoError> read_object(const std::string& path,
                                                              std::uint64_t expected_size) {
  auto not_regular = [&] {
    return std::unexpected(io_error(std::errc::bad_message, not_a_regular_file(path).text));
  };
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0 && errno == ELOOP) return not_regular();
  if (fd.get() < 0) return last_error();
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return last_error();
  if (!S_ISREG(info.st_mode)) return not_regular();
  auto length_differs = [&](std::uint64_t actual) {
    return std::unexpected(
        io_error(std::errc::bad_message,
                 core::render_message("cached segment file holds {} bytes, the index says {}",
                                      actual, expected_size)));
  };
  // Object files are only ever replaced whole by a rename, so the open file's length is final.
  if (static_cast<std::uint64_t>(info.st_size) != expected_size) {
    return length_differs(static_cast<std::uint64_t>(info.st_size));
  }
  std::vector<std::uint8_t> bytes(expected_size);
  auto got = read_up_to(fd.get(), bytes);
  if (!got) return std::unexpected(got.error());
  if (*got != expected_size) return length_differs(*got);
  return bytes;
}

std::expected<void, IoError> create_directories(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return std::unexpected(IoError{ec, ec.message()});
  return {};
}

std::expected<EntryInfo, IoError> entry_info(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return last_error();
  return EntryInfo{S_ISDIR(info.st_mode), S_ISREG(info.st_mode),
                   static_cast<std::uint64_t>(info.st_size)};
}

std::expected<std::vector<std::string>, IoError> list_names(
    const std::filesystem::path& directory) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(directory.c_str()), ::closedir);
  if (!dir) return last_error();
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return last_error();
      return names;
    }
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
}

}  // namespace tavoro::store::cache_files
