#include "tavoro/store/filesystem_store.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <limits>

#include <fmt/format.h>

#include "file_io.hpp"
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

fs::path blob_path(const fs::path& root, const BlobId& id) {
  return root / "blobs" / id.text();
}

// Writes `bytes` to the new file `temp` (a link or other file already there is an error, never
// followed) and renames it onto `path`. A temporary file that was not renamed is removed.
StoreResult<void> write_and_rename(const fs::path& temp, const fs::path& path,
                                   std::span<const std::uint8_t> bytes) {
  if (std::error_code ec = write_durable_file(temp, bytes, /*exclusive=*/true)) {
    // Only remove what this call created: an existing entry made the exclusive create fail.
    if (ec != std::errc::file_exists) ::unlink(temp.c_str());
    return io_failure(ec);
  }
  DurableRename rename = rename_durably(temp, path);
  if (!rename.in_place) ::unlink(temp.c_str());
  return durable_outcome(rename);
}

// Writes a blob's file by way of a temporary file of this writer's own.
StoreResult<void> write_blob_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  return write_and_rename(path.parent_path() / unique_temp_name(path.filename().native()), path,
                          bytes);
}

StoreResult<std::optional<Bytes>> read_file_if_present(const fs::path& path, std::uint64_t limit) {
  auto content = read_regular_file(path, limit);
  if (content) return std::optional<Bytes>(std::move(*content));
  if (content.error().code == std::errc::no_such_file_or_directory) return std::nullopt;
  return std::unexpected(StoreError::io(std::move(content).error()));
}

// The compare-and-set step, run while the root's lock is held.
StoreResult<void> replace_root_locked(const fs::path& path, const std::optional<Bytes>& expected,
                                      const Bytes& new_value) {
  auto current = read_file_if_present(path, kMaxRootBytes);
  if (!current) return std::unexpected(std::move(current).error());
  if (*current != expected) {
    return std::unexpected(StoreError::root_cas_failed(expected, std::move(*current)));
  }
  // Writers of this root hold its lock, so the fixed temporary name is theirs alone, and what is
  // there is a crashed writer's leftover (or something planted): removed, not written through.
  fs::path temp = path.parent_path() / with_extension(path.filename().native(), "tmp");
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return io_failure(last_error());
  return write_and_rename(temp, path, new_value);
}

bool is_listed_root(const fs::directory_entry& entry, const std::string& prefix) {
  std::error_code ec;
  bool regular = entry.symlink_status(ec).type() == fs::file_type::regular;
  if (ec || !regular) return false;
  std::string name = entry.path().filename().native();
  auto ext = extension_of(name);
  return ext != "lock" && ext != "tmp" && is_valid_utf8(name) &&
         name.compare(0, prefix.size(), prefix) == 0;
}

StoreResult<std::vector<std::string>> scan_root_directory(const fs::path& dir,
                                                          const std::string& prefix) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return io_failure(ec);
  std::vector<std::string> names;
  for (const fs::directory_iterator end; it != end;) {
    if (is_listed_root(*it, prefix)) names.push_back(it->path().filename().native());
    it.increment(ec);
    if (ec) return io_failure(ec);
  }
  std::ranges::sort(names);
  return names;
}

// Sends every blob id of the listing into the channel, stopping at the first unreadable entry
// (sent as an error) or when the reader has gone. Blocks on the channel when the reader lags.
void scan_blob_directory(fs::directory_iterator it, runtime::ChannelSender<BlobIdItem> sender) {
  std::error_code ec;
  for (const fs::directory_iterator end; it != end;) {
    std::error_code type_ec;
    // Not followed: a link in blobs/ is not a blob of this store.
    bool regular = it->symlink_status(type_ec).type() == fs::file_type::regular;
    // Ids are ASCII, so the id check also rejects every name that is not UTF-8.
    auto id = parse_blob_id(it->path().filename().native());
    if (!type_ec && regular && id && !sender.send_blocking(std::move(*id))) return;
    it.increment(ec);
    if (ec) {
      sender.send_blocking(io_failure(ec));
      return;
    }
  }
}

// (Lambdas and error values are bound to names before co_await: g++ 12 can destroy temporaries
// of a co_await expression twice.)
asio::awaitable<void> blob_listing_task(fs::directory_iterator listing,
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
void remove_stale_temp_files(const fs::path& dir, bool in_blobs, Clock::time_point now) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (!is_temp_file_name(name, in_blobs)) continue;
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto modified = Clock::time_point(
        std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec)));
    if (now - modified > kStaleTempFileAge) ::unlink(it->path().c_str());
  }
}

}  // namespace

std::expected<std::shared_ptr<FilesystemStore>, StoreError> FilesystemStore::open(fs::path root) {
  for (const char* sub : {"blobs", "roots"}) {
    std::error_code ec;
    fs::create_directories(root / sub, ec);
    if (ec) return io_failure(ec);
  }
  const auto now = Clock::now();
  remove_stale_temp_files(root / "blobs", /*in_blobs=*/true, now);
  remove_stale_temp_files(root / "roots", /*in_blobs=*/false, now);
  return std::shared_ptr<FilesystemStore>(new FilesystemStore(std::move(root)));
}

StoreTask<BlobId> FilesystemStore::put(std::span<const std::uint8_t> bytes) {
  Bytes owned(bytes.begin(), bytes.end());
  auto job = [root = root_, owned = std::move(owned)]() -> StoreResult<BlobId> {
    BlobId id = blob_id_of(owned);
    fs::path path = blob_path(root, id);
    struct stat st;
    // Blob files never change, so an existing one already holds these bytes. Anything else in
    // its place (a link, a FIFO) is replaced by the rename.
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return id;
    if (auto written = write_blob_file(path, owned); !written) {
      return std::unexpected(std::move(written).error());
    }
    return id;
  };
  co_return co_await run_store_task(std::move(job));
}

StoreTask<std::optional<Bytes>> FilesystemStore::get(BlobId id) {
  auto job = [root = root_, id = std::move(id)]() -> StoreResult<std::optional<Bytes>> {
    fs::path path = blob_path(root, id);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    // Gone between the two calls: another process deleted it, which is an I/O failure here.
    auto content = read_regular_file(path, std::numeric_limits<std::uint64_t>::max());
    if (!content) return std::unexpected(StoreError::io(std::move(content).error()));
    if (blob_id_of(*content).text() != id.text()) {
      return std::unexpected(StoreError::digest_mismatch(id));
    }
    return std::optional<Bytes>(std::move(*content));
  };
  co_return co_await run_store_task(std::move(job));
}

StoreTask<bool> FilesystemStore::contains(BlobId id) {
  auto job = [root = root_, id = std::move(id)]() -> StoreResult<bool> {
    struct stat st;
    // Not followed, as `get` does not: true exactly when `get` would read a file.
    return ::lstat(blob_path(root, id).c_str(), &st) == 0 && S_ISREG(st.st_mode);
  };
  co_return co_await run_store_task(std::move(job));
}

StoreTask<void> FilesystemStore::delete_blob(BlobId id) {
  auto job = [root = root_, id = std::move(id)]() -> StoreResult<void> {
    if (::unlink(blob_path(root, id).c_str()) != 0 && errno != ENOENT) {
      return io_failure(last_error());
    }
    return {};
  };
  co_return co_await run_store_task(std::move(job));
}

StoreTask<std::optional<Clock::time_point>> FilesystemStore::modified_at(BlobId id) {
  auto job = [root = root_, id = std::move(id)]() -> StoreResult<std::optional<Clock::time_point>> {
    struct stat st;
    if (::stat(blob_path(root, id).c_str(), &st) != 0) {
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
  auto job = [root = root_]() -> StoreResult<fs::directory_iterator> {
    std::error_code ec;
    fs::directory_iterator listing(root / "blobs", ec);
    if (ec) return io_failure(ec);
    return listing;
  };
  auto opened = co_await run_store_task(std::move(job));
  if (!opened) co_return std::unexpected(std::move(opened).error());
  auto [sender, receiver] = runtime::make_bounded_channel<BlobIdItem>(kListingChannelCapacity);
  runtime::spawn(blob_listing_task(std::move(*opened), std::move(sender)));
  co_return BlobIdStream::of_channel(std::move(receiver));
}

StoreTask<std::optional<Bytes>> FilesystemStore::get_root(std::string name) {
  auto job = [root = root_, name = std::move(name)]() -> StoreResult<std::optional<Bytes>> {
    auto path = root_path(root, name);
    if (!path) return std::unexpected(std::move(path).error());
    return read_file_if_present(*path, kMaxRootBytes);
  };
  co_return co_await run_store_task(std::move(job));
}

StoreTask<void> FilesystemStore::cas_root(std::string name, std::optional<Bytes> expected,
                                          Bytes new_value) {
  auto job = [root = root_, name = std::move(name), expected = std::move(expected),
              new_value = std::move(new_value)]() -> StoreResult<void> {
    auto path = root_path(root, name);
    if (!path) return std::unexpected(std::move(path).error());
    auto lock = lock_root_file(root, name);
    if (!lock) return std::unexpected(std::move(lock).error());
    return replace_root_locked(*path, expected, new_value);
  };
  co_return co_await run_store_task(std::move(job));
}

StoreTask<void> FilesystemStore::delete_root(std::string name) {
  auto job = [root = root_, name = std::move(name)]() -> StoreResult<void> {
    auto path = root_path(root, name);
    if (!path) return std::unexpected(std::move(path).error());
    auto lock = lock_root_file(root, name);
    if (!lock) return std::unexpected(std::move(lock).error());
    if (::unlink(path->c_str()) != 0) {
      if (errno == ENOENT) return {};
      return io_failure(last_error());
    }
    // The removal is a change of the root like any other: make it survive a crash.
    return durable_outcome({sync_directory(path->parent_path()), true});
  };
  co_return co_await run_store_task(std::move(job));
}

StoreTask<std::vector<std::string>> FilesystemStore::list_roots(std::string prefix) {
  auto job = [root = root_, prefix = std::move(prefix)]() {
    return scan_root_directory(root / "roots", prefix);
  };
  co_return co_await run_store_task(std::move(job));
}

}  // namespace tavoro::store
