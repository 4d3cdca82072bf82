// The segment cache's disk tier: its directory, the index of the segments it holds, and the
// bookkeeping of eviction.
//
// Directory layout:
//   LOCK                 held under an exclusive lock while the cache is open; never deleted
//   index                one line "{id} {size} {generation}" per entry (index_file.hpp)
//   index.tmp            the index while it is being rewritten
//   index.corrupt-{ns}   a damaged index set aside at open
//   tmp/{id}-{gen}       segments being admitted
//   objects/{ab}/{rest}  one file per cached segment, named by its id split after two digits
//
// The directory itself is the caller's choice (links on its path are followed); everything below
// it is reached from descriptors of the directory, `objects` and `tmp`, held while the tier lives,
// and never through a link, so that nothing planted inside can lead a write or removal out of it.
// Files that are read are regular files or nothing: a link, FIFO or device is never read through
// or waited on.
//
// Not thread-safe: the cache keeps it under its disk lock, and every member runs with that lock
// held. Members that touch files do so synchronously.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tavoro/store/blob_id.hpp"
#include "tavoro/store/owned_fd.hpp"
#include "tavoro/store/segment_cache/directory_lock.hpp"
#include "tavoro/store/segment_cache/index_file.hpp"
#include "tavoro/store/segment_cache/io_error.hpp"

namespace tavoro::store {

struct EvictedEntry {
  BlobId id;
  std::uint64_t size = 0;
};

// The path of a segment's object file: `directory`, "objects", the id's first two characters and
// the remaining ones.
[[nodiscard]] std::filesystem::path cache_object_path(const std::filesystem::path& directory,
                                                      const BlobId& id);

// The same path as plain text, given the native form of `directory` / "objects". Built with one
// allocation and no parsing into components.
[[nodiscard]] std::string cache_object_file(std::string_view objects_directory, const BlobId& id);

class DiskTier {
 public:
  // Takes ownership of `directory` and recovers its state: creates `objects` and `tmp` (and any
  // missing parents), locks LOCK without waiting (DirectoryLock), deletes left-over admission
  // files from `tmp`, loads the index (load_index), evicts down to `capacity_bytes` and then
  // rewrites the index; a failure of that rewrite alone (a full disk) is logged, not returned.
  // Only names of the cache's own making are ever deleted; anything else in the directory stays.
  // Fails with the first I/O error; whatever was deleted or renamed by then stays so. A link or
  // other non-directory in place of `objects` or `tmp` fails with an error naming it.
  [[nodiscard]] static std::expected<DiskTier, IoError> open(std::filesystem::path directory,
                                                             std::uint64_t capacity_bytes);

  [[nodiscard]] std::filesystem::path object_path(const BlobId& id) const {
    return cache_object_path(directory_, id);
  }

  // Rewrites `index` from the entries, through `index.tmp` flushed to stable storage and renamed
  // into place. On failure `index` keeps its previous content.
  [[nodiscard]] std::expected<void, IoError> write_index();

  // Rebuilds the entries from the regular object files, taking generations from `index` where it
  // records them; a damaged index is renamed to "index.corrupt-" plus the time and the surviving
  // files get fresh generations. So is an index that is not a regular file (a link, a FIFO, a
  // device) or is longer than index_file_limit of the capacity: it is set aside unread. Recorded
  // generations near the counter's end are renumbered 1, 2, ... in their order. Writes nothing
  // else. Called once, by open.
  [[nodiscard]] std::expected<void, IoError> load_index();

  // Deletes the entry's object file (one already gone is fine), drops the entry and rewrites the
  // index. A failed delete returns at once with the entry still indexed.
  [[nodiscard]] std::expected<void, IoError> discard_entry(const BlobId& id);

  // Evicts entries, least recent generation first and never one being read, until the charged
  // bytes are at most `target`; then rewrites the index (even when nothing was evicted).
  // Returns the evicted entries. Fails with kind would-block "all cache eviction candidates are
  // being read" when no victim is left, or with a failed delete (that victim stays indexed);
  // entries evicted before the failure stay evicted.
  [[nodiscard]] std::expected<std::vector<EvictedEntry>, IoError> make_space(std::uint64_t target);
  // The same, appending each eviction to `evicted` as it happens, so that a caller still learns
  // of the evictions made before a failure.
  [[nodiscard]] std::expected<void, IoError> make_space(std::uint64_t target,
                                                        std::vector<EvictedEntry>& evicted);

  // make_space without the rewrite of the index.
  [[nodiscard]] std::expected<void, IoError> evict_down_to(std::uint64_t target,
                                                           std::vector<EvictedEntry>& evicted);

  // The entry not being read with the smallest generation; ties go to whichever comes first.
  [[nodiscard]] std::optional<BlobId> select_eviction_victim() const;

  // Writes the in-memory generations back to the index; a failure is only logged.
  void flush_generations();

  // Writes `bytes` to "tmp/{id}-{generation}", flushes and closes it, and renames it to the
  // object path (creating the object's subdirectory when missing). Does not index it.
  [[nodiscard]] std::expected<void, IoError> store_object(const BlobId& id,
                                                          std::span<const std::uint8_t> bytes,
                                                          std::uint64_t generation);

  // Indexes an entry (replacing any entry of the same id) and charges it.
  void insert_entry(const BlobId& id, std::uint64_t size, std::uint64_t generation);

  // Counts a disk read of `id` in progress, which keeps it from being evicted; end_read undoes.
  void begin_read(const BlobId& id);
  void end_read(const BlobId& id);

  // The next access generation.
  [[nodiscard]] std::uint64_t next_generation() noexcept { return ++generation_; }

  [[nodiscard]] IndexEntry* find(const BlobId& id);
  [[nodiscard]] const CacheIndex& index() const noexcept { return index_; }
  [[nodiscard]] std::uint64_t capacity_bytes() const noexcept { return capacity_bytes_; }
  [[nodiscard]] std::uint64_t charged_bytes() const noexcept { return charged_bytes_; }
  [[nodiscard]] const std::filesystem::path& directory() const noexcept { return directory_; }
  // The open `objects` directory, valid while the tier lives; reads of object files start here.
  [[nodiscard]] int objects_fd() const noexcept { return objects_fd_.get(); }

 private:
  // The open directories of the cache.
  struct Directories {
    Fd top;
    Fd objects;
    Fd tmp;
  };

  DiskTier(std::filesystem::path directory, std::uint64_t capacity_bytes, DirectoryLock lock,
           Directories directories)
      : directory_(std::move(directory)),
        capacity_bytes_(capacity_bytes),
        lock_(std::move(lock)),
        directory_fd_(std::move(directories.top)),
        objects_fd_(std::move(directories.objects)),
        tmp_fd_(std::move(directories.tmp)) {}

  [[nodiscard]] static std::expected<Directories, IoError> open_directories(
      const std::filesystem::path& directory);
  // The subdirectory of `objects` that holds the object file of `id`; made when missing if
  // `create` is set.
  [[nodiscard]] std::expected<Fd, IoError> object_directory(const BlobId& id, bool create) const;
  // Deletes the object file of `id`; true when it existed.
  [[nodiscard]] std::expected<bool, IoError> remove_object(const BlobId& id);

  [[nodiscard]] std::expected<RecordedIndex, IoError> read_recorded_index();
  [[nodiscard]] std::expected<void, IoError> index_object_files(const RecordedIndex& recorded);
  [[nodiscard]] std::expected<void, IoError> remove_leftover_admissions();
  void remove_entry(CacheIndex::iterator entry);

  std::filesystem::path directory_;
  std::uint64_t capacity_bytes_;
  CacheIndex index_;
  std::unordered_map<BlobId, std::uint64_t> reading_;  // ids with reads in progress, count > 0
  DirectoryLock lock_;
  Fd directory_fd_;
  Fd objects_fd_;
  Fd tmp_fd_;
  std::uint64_t generation_ = 0;
  std::uint64_t charged_bytes_ = 0;  // sum of entry_charge over the index
};

}  // namespace tavoro::store
