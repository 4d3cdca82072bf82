#include "tavoro/store/filesystem_store.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>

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

fs::path blob_path(const fs::path& root, const BlobId& id) {
  return root / "blobs" / id.text();
}

// Writes a blob's file by way of a temporary file of this writer's own.
StoreResult<void> write_blob_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  fs::path temp = path.parent_path() / unique_temp_name(path.filename().native());
  std::error_code ec = write_durable_file(temp, bytes, /*exclusive=*/true);
  if (!ec) ec = rename_durably(temp, path);
  if (ec) {
    ::unlink(temp.c_str());  // nobody else will ever reuse this name
    return io_failure(ec);
  }
  return {};
}

StoreResult<std::optional<Bytes>> read_root_file(const fs::path& path) {
  auto content = read_whole_file(path);
  if (content) return std::optional<Bytes>(std::move(*content));
  if (content.error() == std::errc::no_such_file_or_directory) return std::nullopt;
  return io_failure(content.error());
}

// The compare-and-set step, run while the root's lock is held.
StoreResult<void> replace_root_locked(const fs::path& path, const std::optional<Bytes>& expected,
                                      const Bytes& new_value) {
  auto current = read_root_file(path);
  if (!current) return std::unexpected(std::move(current).error());
  if (*current != expected) {
    return std::unexpected(StoreError::root_cas_failed(expected, std::move(*current)));
  }
  // Writers of this root hold its lock, so the fixed temporary name is theirs alone.
  fs::path temp = path.parent_path() / with_extension(path.filename().native(), "tmp");
  std::error_code ec = write_durable_file(temp, new_value, /*exclusive=*/false);
  if (!ec) ec = rename_durably(temp, path);
  if (ec) return io_failure(ec);
  return {};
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

}  // namespace

std::expected<std::shared_ptr<FilesystemStore>, StoreError> FilesystemStore::open(fs::path root) {
  for (const char* sub : {"blobs", "roots"}) {
    std::error_code ec;
    fs::create_directories(root / sub, ec);
    if (ec) return io_failure(ec);
  }
  return std::shared_ptr<FilesystemStore>(new FilesystemStore(std::move(root)));
}

StoreTask<BlobId> FilesystemStore::put(std::span<const std::uint8_t> bytes) {
  Bytes owned(bytes.begin(), bytes.end());
  auto job = [root = root_, owned = std::move(owned)]() -> StoreResult<BlobId> {
    BlobId id = blob_id_of(owned);
    fs::path path = blob_path(root, id);
    struct stat st;
    // Blob files never change, so an existing one already holds these bytes.
    if (::stat(path.c_str(), &st) == 0) return id;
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
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    // Gone between the two calls: another process deleted it, which is an I/O failure here.
    auto content = read_whole_file(path);
    if (!content) return io_failure(content.error());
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
    return ::stat(blob_path(root, id).c_str(), &st) == 0 && S_ISREG(st.st_mode);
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
    return read_root_file(*path);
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
    if (auto ec = sync_directory(path->parent_path())) return io_failure(ec);
    return {};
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
