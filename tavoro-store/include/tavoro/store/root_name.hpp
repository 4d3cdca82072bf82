// Names of a database's roots, and how a directory-tree store keeps and locks a root's file.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "tavoro/store/store_error.hpp"

namespace tavoro::store {

// "db:" and the database name: the database's published root record.
[[nodiscard]] std::string database_root_name(std::string_view database);

// "meta:" and the database name: the schema of the database's published snapshot.
[[nodiscard]] std::string meta_root_name(std::string_view database);

// `file_name` with its extension replaced by `extension`. The extension is what follows the last
// ".", unless that "." is the first character; a name without one gets "." and `extension`
// appended. So db:x.v2 and db:x both become db:x.lock, and .x becomes .x.lock.
[[nodiscard]] std::string with_extension(std::string_view file_name, std::string_view extension);

// The extension as with_extension defines it; empty when there is none.
[[nodiscard]] std::string_view extension_of(std::string_view file_name);

// The path of a root's file: `store_root`/roots/`name`. Fails with InvalidRootName when the name
// is empty, ".", "..", contains "/", "\" or NUL, or has the extension "lock" or "tmp" (those
// names belong to the lock and temporary files of other roots).
[[nodiscard]] std::expected<std::filesystem::path, StoreError> root_path(
    const std::filesystem::path& store_root, std::string_view name);

// The held exclusive lock of one root of a directory-tree store. Destroying it unlocks and closes
// the lock file; the file itself stays.
class RootLock {
 public:
  explicit RootLock(int fd) : fd_(fd) {}
  RootLock(RootLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  RootLock& operator=(RootLock&&) = delete;
  ~RootLock();

 private:
  int fd_;
};

// Opens (creating, never truncating) the root's lock file, roots/ followed by the name with its
// extension replaced by "lock", and waits for an exclusive lock on it. Every holder, in this or
// another process, opens the file itself, so the lock serialises threads as well as processes.
// Fails with root_path's error or Io; a failure holds no lock and leaves no open handle.
// Blocks the calling thread: call it on the blocking pool only.
[[nodiscard]] std::expected<RootLock, StoreError> lock_root_file(
    const std::filesystem::path& store_root, std::string_view name);

}  // namespace tavoro::store
