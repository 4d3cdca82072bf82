// A store on a directory tree: one file per blob under blobs/, one file per root under roots/.
//
// Several processes may share a tree. A blob's file appears only by renaming a completely written
// and flushed temporary file (each writer uses its own temporary name) and never changes after;
// a root changes only by such a rename made under the root's exclusive file lock. Listings skip
// temporary and lock files.
//
// The store reads and writes only regular files inside the tree: a symbolic link, FIFO or device
// found where a blob, root, temporary or lock file belongs is never followed, opened for writing
// or waited on. The root is the caller's choice (a link there is followed), but blobs/ and roots/
// must be the tree's own directories: every operation opens them without following a link and
// names its files relative to them, and a link in their place fails the operation (and `open`)
// with Io naming it, so that nothing is read, written or locked outside the tree. A failed write
// removes its temporary file. A writer that dies mid-write leaves its temporary file behind; `open`
// removes temporary files (blobs/<id>.*.tmp, roots/*.tmp) that have not been modified for
// kStaleTempFileAge. A live writer keeps writing to its file and then renames it at once, so its
// file is never that old.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "tavoro/store/store.hpp"

namespace tavoro::store {

// How far a blob listing's producer may run ahead of its reader.
inline constexpr std::size_t kListingChannelCapacity = 64;

// The largest root value read back. Roots hold records and schema snapshots, far below this; a
// larger file is not a root this library wrote, and reading it whole could exhaust memory.
inline constexpr std::uint64_t kMaxRootBytes = std::uint64_t{256} << 20;

// How long a temporary file must have gone unmodified before `open` takes it for a dead writer's.
inline constexpr std::chrono::hours kStaleTempFileAge{24};

class FilesystemStore final : public Store {
 public:
  // Creates root/blobs and root/roots with any missing parents (existing directories are fine),
  // removes stale temporary files (best effort, never failing), and gives a store on root. Fails
  // with Io, also when blobs/ or roots/ is a link or no directory. Runs on the calling thread.
  [[nodiscard]] static std::expected<std::shared_ptr<FilesystemStore>, StoreError> open(
      std::filesystem::path root);

  // Blob operations address root/blobs/ followed by the id's text as given. `get` checks the
  // content against the id (DigestMismatch); `contains` and `modified_at` look only at the file.
  StoreTask<BlobId> put(std::span<const std::uint8_t> bytes) override;
  StoreTask<std::optional<Bytes>> get(BlobId id) override;
  StoreTask<bool> contains(BlobId id) override;
  StoreTask<void> delete_blob(BlobId id) override;
  StoreTask<std::optional<std::chrono::system_clock::time_point>> modified_at(BlobId id) override;

  // Streams the names in blobs/ that are exactly 64 hexadecimal digits, in directory order,
  // through a channel of kListingChannelCapacity items filled by a scan on the blocking pool.
  // Dropping the stream stops the scan at its next item.
  StoreTask<BlobIdStream> list_open() override;

  // Root operations refuse invalid names (root_path) with InvalidRootName. `cas_root` and
  // `delete_root` hold the root's lock (lock_root_file) throughout. A root file that is not a
  // regular file, or is larger than kMaxRootBytes, fails with Io. Writes (`put` included) that
  // are in place but could not be flushed fail with Io whose `change_in_place` is set.
  StoreTask<std::optional<Bytes>> get_root(std::string name) override;
  StoreTask<void> cas_root(std::string name, std::optional<Bytes> expected,
                           Bytes new_value) override;
  StoreTask<void> delete_root(std::string name) override;
  StoreTask<std::vector<std::string>> list_roots(std::string prefix) override;

  [[nodiscard]] const std::filesystem::path& root() const { return root_; }

 private:
  explicit FilesystemStore(std::filesystem::path root) : root_(std::move(root)) {}

  std::filesystem::path root_;
};

}  // namespace tavoro::store
