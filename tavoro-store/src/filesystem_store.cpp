#include "tavoro/store/filesystem_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <limits>

#include <fmt/format.h>

#include "file_io.hpp"
#include "root_lock.hpp"
#include "store_task.hpp"
#include "tavoro/runtime/task.hpp"
#include "tavoro/store/quoted_text.hpp"
#include "tavoro/store/root_name.hpp"

namespace tavoro::store {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

std::unexpected<StoreError> io_failure(std::error_code ec) {
  return std::unexpected(StoreError::io(ec));
}

std::unexpected<StoreError> io_failure(IoError error) {
  return std::unexpected(StoreError::io(std::move(error)));
}

std::error_code last_error() {
  return {errno, std::generic_category()};
}

// The outcome of a rename that should survive a crash. When only the flush after it failed, the
// change is visible and stays, and the error says so.
StoreResult<void> durable_outcome(const DurableRename& rename) {
  if (!rename.error) return {};
  if (!rename.in_place) return io_failure(rename.error);
  return std::unexpected(StoreError::io(IoError{
      rename.error,
      fmt::format("the change is in place but may not be durable: {}", rename.error.message()),
      true}));
}

// One of the store's two directories, opened for one operation. Every file of the operation is
// named relative to it, and it is opened without following a link, so that a link put in place
// of blobs/ or roots/ cannot lead the store's reads and writes out of its tree.
struct StoreDirectory {
  Fd fd;
  fs::path path;

  [[nodiscard]] int get() const { return fd.get(); }
  [[nodiscard]] fs::path file(std::string_view name) const { return path / name; }
};

StoreResult<StoreDirectory> open_store_directory(const fs::path& root, const char* sub) {
  auto top = open_directory(root);
  if (!top) return io_failure(std::move(top).error());
  fs::path path = root / sub;
  auto dir = open_own_directory(top->get(), sub, path, /*create=*/false);
  if (!dir) return io_failure(std::move(dir).error());
  return StoreDirectory{std::move(*dir), std::move(path)};
}

// Writes `bytes` to the new file `temp` (a link or other file already there is an error, never
// followed) and renames it onto `name`, both in `dir`. A temporary file that was not renamed is
// removed.
StoreResult<void> write_and_rename(int dir, const std::string& temp, const std::string& name,
                                   std::span<const std::uint8_t> bytes) {
  if (std::error_code ec = write_new_file(dir, temp.c_str(), bytes)) {
    // Only remove what this call created: an existing entry made the exclusive create fail.
    if (ec != std::errc::file_exists) ::unlinkat(dir, temp.c_str(), 0);
    return io_failure(ec);
  }
  DurableRename rename = rename_durably(dir, temp.c_str(), name.c_str());
  if (!rename.in_place) ::unlinkat(dir, temp.c_str(), 0);
  return durable_outcome(rename);
}

StoreResult<std::optional<Bytes>> read_file_if_present(const StoreDirectory& dir,
                                                       const std::string& name,
                                                       std::uint64_t limit) {
  auto content = read_regular_file(dir.get(), name.c_str(), dir.file(name), limit);
  if (content) return std::optional<Bytes>(std::move(*content));
  if (content.error().code == std::errc::no_such_file_or_directory) return std::nullopt;
  return io_failure(std::move(content).error());
}

// The compare-and-set step, run while the root's lock is held.
StoreResult<void> replace_root_locked(const StoreDirectory& roots, const std::string& name,
                                      const std::optional<Bytes>& expected,
                                      const Bytes& new_value) {
  auto current = read_file_if_present(roots, name, kMaxRootBytes);
  if (!current) return std::unexpected(std::move(current).error());
  if (*current != expected) {
    return std::unexpected(StoreError::root_cas_failed(expected, std::move(*current)));
  }
  // Writers of this root hold its lock, so the fixed temporary name is theirs alone, and what is
  // there is a crashed writer's leftover (or something planted): removed, not written through.
  const std::string temp = with_extension(name, "tmp");
  if (::unlinkat(roots.get(), temp.c_str(), 0) != 0 && errno != ENOENT) {
    return io_failure(last_error());
  }
  return write_and_rename(roots.get(), temp, name, new_value);
}

bool is_listed_root(const DirectoryEntry& entry, const std::string& prefix) {
  auto ext = extension_of(entry.name);
  return entry.type == S_IFREG && ext != "lock" && ext != "tmp" && is_valid_utf8(entry.name) &&
         entry.name.compare(0, prefix.size(), prefix) == 0;
}

StoreResult<std::vector<std::string>> scan_root_directory(const StoreDirectory& roots,
                                                          const std::string& prefix) {
  auto listing = DirectoryListing::open(roots.get());
  if (!listing) return io_failure(std::move(listing).error());
  std::vector<std::string> names;
  for (;;) {
    auto entry = listing->next();
    if (!entry) return io_failure(std::move(entry).error());
    if (!*entry) break;
    if (is_listed_root(**entry, prefix)) names.push_back(std::move((*entry)->name));
  }
  std::ranges::sort(names);
  return names;
}

// Sends every blob id of the listing into the channel, stopping at the first unreadable entry
// (sent as an error) or when the reader has gone. Blocks on the channel when the reader lags.
void scan_blob_directory(DirectoryListing listing, runtime::ChannelSender<BlobIdItem> sender) {
  for (;;) {
    auto entry = listing.next();
    if (!entry) {
      sender.send_blocking(io_failure(std::move(entry).error()));
      return;
    }
    if (!*entry) return;
    // Not followed: a link in blobs/ is not a blob of this store. Ids are ASCII, so the id check
    // also rejects every name that is not UTF-8.
    auto id = parse_blob_id((*entry)->name);
    if ((*entry)->type == S_IFREG && id && !sender.send_blocking(std::move(*id))) return;
  }
}

// (Lambdas and error values are bound to names before co_await: g++ 12 can destroy temporaries
// of a co_await expression twice.)
asio::awaitable<void> blob_listing_task(DirectoryListing listing,
                                        runtime::ChannelSender<BlobIdItem> sender) {
  auto scan = [listing = std::move(listing), scan_sender = sender]() mutable {
    scan_blob_directory(std::move(listing), std::move(scan_sender));
  };
  auto scanned = co_await runtime::spawn_blocking(std::move(scan));
  if (!scanned) {
    BlobIdItem failure =
        std::unexpected(StoreError::blocking_task_failed(std::move(scanned).error().message));
    co_await sender.send(std::move(failure));
  }
}

// The length of a blob id's text.
constexpr std::size_t kBlobIdLength = 64;

// Temporary files of writers: in blobs/, a blob id followed by "." and more (every writer's own
// name ends in ".tmp"); in roots/, names with the extension "tmp", which no root may have.
bool is_temp_file_name(const std::string& name, bool in_blobs) {
  if (extension_of(name) != "tmp") return false;
  if (!in_blobs) return true;
  return name.size() > kBlobIdLength && name[kBlobIdLength] == '.' &&
         parse_blob_id(std::string_view(name).substr(0, kBlobIdLength)).has_value();
}

// Removes the temporary files in `dir` that have not been modified for kStaleTempFileAge. Best
// effort: whatever cannot be listed or removed stays for a later open.
void remove_stale_temp_files(int dir, bool in_blobs, Clock::time_point now) {
  auto listing = DirectoryListing::open(dir);
  if (!listing) return;
  for (auto entry = listing->next(); entry && *entry; entry = listing->next()) {
    const std::string& name = (*entry)->name;
    if (!is_temp_file_name(name, in_blobs)) continue;
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    const auto modified = Clock::time_point(
        std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec)));
    if (now - modified > kStaleTempFileAge) ::unlinkat(dir, name.c_str(), 0);
  }
}

}  // namespace

std::expected<std::shared_ptr<FilesystemStore>, StoreError> FilesystemStore::open(fs::path root) {
  // The root itself is the caller's choice, links and all; below it, the store's own directories
  // must be real ones.
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return io_failure(ec);
  auto top = open_directory(root);
  if (!top) return io_failure(std::move(top).error());
  Fd subdirectories[2];
  const char* names[2] = {"blobs", "roots"};
  for (int i = 0; i < 2; ++i) {
    auto dir = open_own_directory(top->get(), names[i], root / names[i], /*create=*/true);
    if (!dir) return io_failure(std::move(dir).error());
    subdirectories[i] = std::move(*dir);
  }
  const auto now = Clock::now();
  remove_stale_temp_files(subdirectories[0].get(), /*in_blobs=*/true, now);
  remove_stale_temp_files(subdirectories[1].get(), /*in_blobs=*/false, now);
  return std::shared_ptr<FilesystemStore>(new FilesystemStore(std::move(root)));
}

StoreTask<BlobId> FilesystemStore::put(std::span<const std::uint8_t> bytes) {
  Bytes owned(bytes.begin(), bytes.end());
  auto job = [root = root_, owned = std::move(owned)]() -> StoreResult<BlobId> {
    BlobId id = blob_id_of(owned);
    auto blobs = open_store_directory(root, "blobs");
    if (!blobs) return std::unexpected(std::move(blobs).error());
    const std::string name(id.text());
    struct stat st;
    // Blob files never change, so an existing one already holds these bytes. Anything else in
    // its place (a link, a FIFO) is replaced by the rename.
    if (::fstatat(blobs->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode)) {
      return id;
    }
    // Each writer has a temporary file of its own.
    if (auto written = write_and_rename(blobs->get(), unique_temp_name(name), name, owned);
        !written) {
      return std::unexpected(std::move(written).error());
    }
    return id;
  };
  co_return co_await run_store_task(std::move(job));
}

StoreTask<std::optional<Bytes>> FilesystemStore::get(BlobId id) {
  auto job = [root = root_, id = std::move(id)]() -> StoreResult<std::optional<Bytes>> {
    auto blobs = open_store_directory(root, "blobs");
    if (!blobs) return std::unexpected(std::move(blobs).error());
    const std::string name(id.text());
    struct stat st;
    if (::fstatat(blobs->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    // Gone between the two calls: another process deleted it, which is an I/O failure here.
    auto content = read_regular_file(blobs->get(), name.c_str(), blobs->file(name),
                                     std::numeric_limits<std::uint64_t>::max());
    if (!content) return io_failure(std::move(content).error());
    if (blob_id_of(*content).text() != id.text()) {
      return std::unexpected(StoreError::digest_mismatch(id));
    }
    return std::optional<Bytes>(std::move(*content));
  };
  co_return co_await run_store_task(std::move(job));
}

StoreTask<bool> FilesystemStore::contains(BlobId id) {
  auto job = [root = root_, id = std::move(id)]() -> StoreResult<bool> {
    // Never fails: a blobs/ that cannot be opened holds nothing this store can read.
    auto blobs = open_store_directory(root, "blobs");
    if (!blobs) return false;
    const std::string name(id.text());
    struct stat st;
    // Not followed, as `get` does not: true exactly when `get` would read a file.
    return ::fstatat(blobs->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(st.st_mode);
  };
  co_return co_await run_store_task(std::move(job));
}

StoreTask<void> FilesystemStore::delete_blob(BlobId id) {
  auto job = [root = root_, id = std::move(id)]() -> StoreResult<void> {
    auto blobs = open_store_directory(root, "blobs");
    if (!blobs) return std::unexpected(std::move(blobs).error());
    const std::string name(id.text());
    if (::unlinkat(blobs->get(), name.c_str(), 0) != 0 && errno != ENOENT) {
      return io_failure(last_error());
    }
    return {};
  };
  co_return co_await run_store_task(std::move(job));
}

StoreTask<std::optional<Clock::time_point>> FilesystemStore::modified_at(BlobId id) {
  auto job = [root = root_, id = std::move(id)]() -> StoreResult<std::optional<Clock::time_point>> {
    auto blobs = open_store_directory(root, "blobs");
    if (!blobs) return std::unexpected(std::move(blobs).error());
    const std::string name(id.text());
    struct stat st;
    if (::fstatat(blobs->get(), name.c_str(), &st, 0) != 0) {
      if (errno == ENOENT) return std::nullopt;
      return io_failure(last_error());
    }
    auto since_epoch =
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(since_epoch));
  };
  co_return co_await run_store_task(std::move(job));
}

StoreTask<BlobIdStream> FilesystemStore::list_open() {
  auto job = [root = root_]() -> StoreResult<DirectoryListing> {
    auto blobs = open_store_directory(root, "blobs");
    if (!blobs) return std::unexpected(std::move(blobs).error());
    auto listing = DirectoryListing::open(blobs->get());
    if (!listing) return io_failure(std::move(listing).error());
    return std::move(*listing);
  };
  auto opened = co_await run_store_task(std::move(job));
  if (!opened) co_return std::unexpected(std::move(opened).error());
  auto [sender, receiver] = runtime::make_bounded_channel<BlobIdItem>(kListingChannelCapacity);
  runtime::spawn(blob_listing_task(std::move(*opened), std::move(sender)));
  co_return BlobIdStream::of_channel(std::move(receiver));
}

StoreTask<std::optional<Bytes>> FilesystemStore::get_root(std::string name) {
  auto job = [root = root_, name = std::move(name)]() -> StoreResult<std::optional<Bytes>> {
    if (auto path = root_path(root, name); !path) return std::unexpected(std::move(path).error());
    auto roots = open_store_directory(root, "roots");
    if (!roots) return std::unexpected(std::move(roots).error());
    return read_file_if_present(*roots, name, kMaxRootBytes);
  };
  co_return co_await run_store_task(std::move(job));
}

StoreTask<void> FilesystemStore::cas_root(std::string name, std::optional<Bytes> expected,
                                          Bytes new_value) {
  auto job = [root = root_, name = std::move(name), expected = std::move(expected),
              new_value = std::move(new_value)]() -> StoreResult<void> {
    if (auto path = root_path(root, name); !path) return std::unexpected(std::move(path).error());
    auto roots = open_store_directory(root, "roots");
    if (!roots) return std::unexpected(std::move(roots).error());
    auto lock = lock_root_file_at(roots->get(), roots->path, name);
    if (!lock) return std::unexpected(std::move(lock).error());
    return replace_root_locked(*roots, name, expected, new_value);
  };
  co_return co_await run_store_task(std::move(job));
}

StoreTask<void> FilesystemStore::delete_root(std::string name) {
  auto job = [root = root_, name = std::move(name)]() -> StoreResult<void> {
    if (auto path = root_path(root, name); !path) return std::unexpected(std::move(path).error());
    auto roots = open_store_directory(root, "roots");
    if (!roots) return std::unexpected(std::move(roots).error());
    auto lock = lock_root_file_at(roots->get(), roots->path, name);
    if (!lock) return std::unexpected(std::move(lock).error());
    if (::unlinkat(roots->get(), name.c_str(), 0) != 0) {
      if (errno == ENOENT) return {};
      return io_failure(last_error());
    }
    // The removal is a change of the root like any other: make it survive a crash.
    return durable_outcome({sync_directory(roots->get()), true});
  };
  co_return co_await run_store_task(std::move(job));
}

StoreTask<std::vector<std::string>> FilesystemStore::list_roots(std::string prefix) {
  auto job = [root = root_, prefix = std::move(prefix)]() -> StoreResult<std::vector<std::string>> {
    auto roots = open_store_directory(root, "roots");
    if (!roots) return std::unexpected(std::move(roots).error());
    return scan_root_directory(*roots, prefix);
  };
  co_return co_await run_store_task(std::move(job));
}

}  // namespace tavoro::store
