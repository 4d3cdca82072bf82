#include "cache_files.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>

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

// Set once the kernel (or a filter in front of it) has refused openat2, so that later reads go
// straight to the two-step open.
std::atomic<bool> openat2_refused{false};

// Opens the object file of the id `text` below `objects_dir` for reading, without waiting, and
// following a link nowhere on the way, so that a link planted as the subdirectory cannot lead the
// read out of the cache. Where the kernel resolves paths without links itself, one call does it,
// as cheaply as a plain open; else the subdirectory and then the file are opened one at a time.
// Fails with errno set: ELOOP or ENOTDIR for a link (or non-directory) on the way.
int open_object_file(int objects_dir, std::string_view text) {
  constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  // "ab/cdef…": the subdirectory, a slash and the rest, NUL-terminated, built without allocating.
  std::array<char, BlobId::kLength + 2> relative{};
  text.substr(0, 2).copy(relative.data(), 2);
  relative[2] = '/';
  text.substr(2).copy(relative.data() + 3, BlobId::kLength - 2);
  if (!openat2_refused.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = kFlags;
    how.resolve = RESOLVE_NO_SYMLINKS;
    const long fd = ::syscall(SYS_openat2, objects_dir, relative.data(), &how, sizeof how);
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<int>(fd);
    openat2_refused.store(true, std::memory_order_relaxed);
  }
  relative[2] = '\0';
  Fd dir(::openat(objects_dir, relative.data(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return -1;
  return ::openat(dir.get(), relative.data() + 3, kFlags);
}

}  // namespace

std::expected<void, IoError> replace_file(int temporary_dir, const char* temporary, int target_dir,
                                          const char* target, std::span<const std::uint8_t> bytes) {
  if (::unlinkat(temporary_dir, temporary, 0) != 0 && errno != ENOENT) return last_error();
  if (std::error_code ec = write_new_file(temporary_dir, temporary, bytes)) {
    return std::unexpected(IoError{ec, ec.message()});
  }
  if (::renameat(temporary_dir, temporary, target_dir, target) != 0) return last_error();
  return {};
}

std::expected<void, IoError> rename_file(int dir, const char* from, const char* to) {
  if (::renameat(dir, from, dir, to) != 0) return last_error();
  return {};
}

std::expected<bool, IoError> remove_file(int dir, const char* name) {
  if (::unlinkat(dir, name, 0) == 0) return true;
  if (errno == ENOENT) return false;
  return last_error();
}

std::expected<std::vector<std::uint8_t>, IoError> read_object(int objects_dir, const BlobId& id,
                                                              std::uint64_t expected_size) {
  const std::string_view text = id.text();
  auto not_ours = [&] {
    return std::unexpected(io_error(std::errc::bad_message,
                                    core::render_message("cached segment {} is not a regular file "
                                                         "in a directory of the cache",
                                                         text)));
  };
  Fd fd(open_object_file(objects_dir, text));
  if (fd.get() < 0 && (errno == ENOTDIR || errno == ELOOP)) return not_ours();
  if (fd.get() < 0) return last_error();
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return last_error();
  if (!S_ISREG(info.st_mode)) return not_ours();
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

std::expected<EntryInfo, IoError> entry_info(int dir, const char* name) {
  struct stat info {};
  if (::fstatat(dir, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
  return EntryInfo{S_ISDIR(info.st_mode), S_ISREG(info.st_mode),
                   static_cast<std::uint64_t>(info.st_size)};
}

std::expected<std::vector<std::string>, IoError> list_names(int dir) {
  auto listing = DirectoryListing::open(dir);
  if (!listing) return std::unexpected(std::move(listing).error());
  std::vector<std::string> names;
  for (;;) {
    auto entry = listing->next();
    if (!entry) return std::unexpected(std::move(entry).error());
    if (!*entry) return names;
    names.push_back(std::move((*entry)->name));
  }
}

}  // namespace tavoro::store::cache_files
