// File access for the directory-tree store and the segment cache.
//
// Both own a directory that the caller names; everything inside it is theirs. Files are named
// relative to a descriptor of the directory that holds them, and every directory below the one
// the caller named is opened without following a link, so a link planted anywhere inside can
// never lead a read, write, rename or removal out of the tree. Files that are read or written are
// only ever regular files: a link, FIFO, device or directory in their place is refused before it
// is read, waited on or written through.
#pragma once

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>

#include "tavoro/store/blob_id.hpp"
#include "tavoro/store/owned_fd.hpp"
#include "tavoro/store/store_error.hpp"

namespace tavoro::store {

// The failure of the system call that just failed (errno), with the system's text.
[[nodiscard]] IoError last_io_error();

// The error for a path where a regular file belongs but something else (a symbolic link, a FIFO,
// a device, a directory) is found.
[[nodiscard]] IoError not_a_regular_file(const std::filesystem::path& path);

// Opens the directory at `path` for use as the base of the calls below. Links are followed: the
// caller chose this path. Fails with the operating system's error.
[[nodiscard]] std::expected<Fd, IoError> open_directory(const std::filesystem::path& path);

// Opens the directory `name` inside the open directory `parent`, never through a symbolic link;
// with `create`, makes it first (mode 0755) when nothing is there. A link or anything else that
// is not a directory in its place fails with an error whose text names `shown` (the entry's path,
// for messages); a missing entry without `create` fails with no_such_file_or_directory.
[[nodiscard]] std::expected<Fd, IoError> open_own_directory(int parent, const char* name,
                                                            const std::filesystem::path& shown,
                                                            bool create);

// The whole content of the regular file `name` in the open directory `dir`. A symbolic link, or
// anything else that is not a regular file (a FIFO, a device), is refused without being read,
// and so is a file longer than `limit` bytes: a planted file can neither make the reader wait
// forever nor fill its memory. Fails with the operating system's error (no_such_file_or_directory
// when nothing is there), or with an error whose text names `shown` and the reason.
[[nodiscard]] std::expected<Bytes, IoError> read_regular_file(int dir, const char* name,
                                                              const std::filesystem::path& shown,
                                                              std::uint64_t limit);

// Creates the file `name` in `dir` (failing with file_exists when anything, a link included, is
// there already), writes `bytes` and flushes them to stable storage before closing it.
[[nodiscard]] std::error_code write_new_file(int dir, const char* name,
                                             std::span<const std::uint8_t> bytes);

// How a rename that is to survive a crash went: `error` is empty on success. When `in_place` is
// true the rename itself was done (readers see the new file) and only flushing the directory
// failed, so the change may be lost in a crash.
struct DurableRename {
  std::error_code error;
  bool in_place = false;
};

// Renames `from` onto `to` (replacing it), both in `dir`, and flushes the directory, so that the
// change survives a crash once this succeeds.
[[nodiscard]] DurableRename rename_durably(int dir, const char* from, const char* to);

// Flushes the entries of the open directory `dir` to stable storage.
[[nodiscard]] std::error_code sync_directory(int dir);

// A temporary file name beside `final_name` that no other writer uses: the name, a random part,
// and ".tmp".
[[nodiscard]] std::string unique_temp_name(const std::string& final_name);

// One entry of a directory listing: its name and its file type as the listing reports it
// without following a link (S_IFREG, S_IFDIR, S_IFLNK, ...; 0 when it could not be learnt).
struct DirectoryEntry {
  std::string name;
  mode_t type = 0;
};

// The entries of an open directory, "." and ".." left out, in the order the system gives them.
class DirectoryListing {
 public:
  // Lists the directory open as `dir`; the listing holds a descriptor of its own.
  [[nodiscard]] static std::expected<DirectoryListing, IoError> open(int dir);

  // The next entry; none at the end. Fails with the operating system's error.
  [[nodiscard]] std::expected<std::optional<DirectoryEntry>, IoError> next();

  // The listed directory's descriptor, valid while the listing lives.
  [[nodiscard]] int fd() const { return ::dirfd(dir_.get()); }

 private:
  struct Close {
    void operator()(DIR* dir) const { ::closedir(dir); }
  };
  explicit DirectoryListing(DIR* dir) : dir_(dir) {}
  std::unique_ptr<DIR, Close> dir_;
};

}  // namespace tavoro::store
