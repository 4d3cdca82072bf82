#include "tavoro/store/segment_cache/disk_tier.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "cache_files.hpp"
#include "cache_log.hpp"
#include "file_io.hpp"
#include "tavoro/core/message.hpp"

namespace tavoro::store {
namespace {

namespace fs = std::filesystem;

// True when `text` is non-empty and holds only hexadecimal digits.
bool is_hex_text(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// "{id}-{generation}": the name under which admission writes a segment in `tmp`.
bool is_admission_file_name(std::string_view name) {
  std::size_t dash = name.find('-');
  if (dash == std::string_view::npos || !parse_blob_id(name.substr(0, dash))) return false;
  std::string_view generation = name.substr(dash + 1);
  return !generation.empty() && std::all_of(generation.begin(), generation.end(),
                                            [](char c) { return c >= '0' && c <= '9'; });
}

// Recorded generations past this are renumbered at open. The counter only grows by one per
// admission or hit, so an index only gets here by being written by hand (or damaged); left alone,
// the counter would wrap to 0 and the newest entries would be evicted first.
constexpr std::uint64_t kGenerationRenumberThreshold = std::uint64_t{1} << 62;

// Replaces each recorded generation by its rank among the distinct recorded ones (1 for the
// oldest), which keeps their order; returns the largest rank.
std::uint64_t renumber_generations(RecordedIndex& recorded) {
  std::vector<std::uint64_t> order;
  order.reserve(recorded.size());
  for (const auto& [id, generation] : recorded)
    order.push_back(generation);
  std::sort(order.begin(), order.end());
  order.erase(std::unique(order.begin(), order.end()), order.end());
  for (auto& [id, generation] : recorded) {
    generation = static_cast<std::uint64_t>(
        std::lower_bound(order.begin(), order.end(), generation) - order.begin() + 1);
  }
  return order.size();
}

std::uint64_t unix_time_nanos() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos);
}

}  // namespace

std::expected<DiskTier::Directories, IoError> DiskTier::open_directories(
    const fs::path& directory) {
  if (auto made = cache_files::create_directories(directory); !made) {
    return std::unexpected(made.error());
  }
  auto top = open_directory(directory);
  if (!top) return std::unexpected(top.error());
  auto objects = open_own_directory(top->get(), "objects", directory / "objects", /*create=*/true);
  if (!objects) return std::unexpected(objects.error());
  auto tmp = open_own_directory(top->get(), "tmp", directory / "tmp", /*create=*/true);
  if (!tmp) return std::unexpected(tmp.error());
  return Directories{std::move(*top), std::move(*objects), std::move(*tmp)};
}

std::expected<DiskTier, IoError> DiskTier::open(fs::path directory, std::uint64_t capacity_bytes) {
  auto directories = open_directories(directory);
  if (!directories) return std::unexpected(directories.error());
  auto lock = DirectoryLock::acquire(directory / "LOCK");
  if (!lock) return std::unexpected(lock.error());
  DiskTier disk(std::move(directory), capacity_bytes, std::move(*lock), std::move(*directories));
  if (auto removed = disk.remove_leftover_admissions(); !removed) {
    return std::unexpected(removed.error());
  }
  if (auto loaded = disk.load_index(); !loaded) return std::unexpected(loaded.error());
  // Recovery evictions are bookkeeping of the previous run, not traffic of this one, so they are
  // not counted anywhere. They come before the index is written, so that a full disk gets its
  // room back first.
  std::vector<EvictedEntry> evicted;
  if (auto made = disk.evict_down_to(capacity_bytes, evicted); !made) {
    return std::unexpected(made.error());
  }
  // An index that cannot be written now (the disk is full) does not keep the cache shut: the
  // files are the truth, the next rewrite catches up, and the next open rebuilds from them.
  if (auto written = disk.write_index(); !written) {
    runtime::warn(kCacheLogTarget, "segment cache could not rewrite its index while opening",
                  {{"error", written.error().text}});
  }
  return disk;
}

fs::path cache_object_path(const fs::path& directory, const BlobId& id) {
  return cache_object_file((directory / "objects").native(), id);
}

std::string cache_object_file(std::string_view objects_directory, const BlobId& id) {
  std::string_view text = id.text();
  std::string file;
  file.reserve(objects_directory.size() + text.size() + 2);
  file.append(objects_directory).append(1, '/').append(text.substr(0, 2)).append(1, '/');
  file.append(text.substr(2));
  return file;
}

std::expected<void, IoError> DiskTier::write_index() {
  std::string text = render_index_file(index_);
  const int dir = directory_fd_.get();
  return cache_files::replace_file(dir, "index.tmp", dir, "index", as_bytes(text));
}

std::expected<void, IoError> DiskTier::load_index() {
  auto recorded = read_recorded_index();
  if (!recorded) return std::unexpected(recorded.error());
  generation_ = 0;
  for (const auto& [id, generation] : *recorded)
    generation_ = std::max(generation_, generation);
  if (generation_ > kGenerationRenumberThreshold) generation_ = renumber_generations(*recorded);
  return index_object_files(*recorded);
}

std::expected<RecordedIndex, IoError> DiskTier::read_recorded_index() {
  const int dir = directory_fd_.get();
  // Read only when it is a regular file of a length this cache could have written: a FIFO would
  // never end and a link to a device could fill memory. Anything else is damaged and set aside.
  auto bytes =
      read_regular_file(dir, "index", directory_ / "index", index_file_limit(capacity_bytes_));
  if (!bytes && bytes.error().code == std::errc::no_such_file_or_directory) return RecordedIndex{};
  std::expected<RecordedIndex, IoError> recorded =
      bytes ? parse_index_file(
                  std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()))
            : std::unexpected(bytes.error());
  if (recorded) return recorded;
  // Set the damaged index aside for inspection; the object files are enough to rebuild from.
  const std::string quarantine = "index.corrupt-" + std::to_string(unix_time_nanos());
  if (auto renamed = cache_files::rename_file(dir, "index", quarantine.c_str()); !renamed) {
    return std::unexpected(IoError{
        renamed.error().code, core::render_message("cannot quarantine corrupt cache index ({}): {}",
                                                   recorded.error().text, renamed.error().text)});
  }
  return RecordedIndex{};
}

std::expected<void, IoError> DiskTier::index_object_files(const RecordedIndex& recorded) {
  auto subdirectories = cache_files::list_names(objects_fd_.get());
  if (!subdirectories) return std::unexpected(subdirectories.error());
  for (const std::string& sub : *subdirectories) {
    // The cache only makes subdirectories named by two hexadecimal digits; others are not ours.
    if (sub.size() != 2 || !is_hex_text(sub)) continue;
    auto sub_dir = open_own_directory(objects_fd_.get(), sub.c_str(), directory_ / "objects" / sub,
                                      /*create=*/false);
    // A link or file in a subdirectory's place is not ours either, and is never looked into.
    if (!sub_dir && sub_dir.error().code == std::errc::not_a_directory) continue;
    if (!sub_dir) return std::unexpected(sub_dir.error());
    auto names = cache_files::list_names(sub_dir->get());
    if (!names) return std::unexpected(names.error());
    for (const std::string& name : *names) {
      auto info = cache_files::entry_info(sub_dir->get(), name.c_str());
      if (!info) return std::unexpected(info.error());
      // Only regular files are objects of ours; a link or FIFO planted here is never indexed, so
      // no read ever follows or waits on it.
      if (!info->is_regular) continue;
      std::optional<BlobId> id = parse_blob_id(sub + name);
      if (!id) {
        // A hexadecimal name of the wrong length looks like a damaged object of ours; anything
        // else was put here by someone else and is left alone.
        if (!is_hex_text(name)) continue;
        if (auto removed = cache_files::remove_file(sub_dir->get(), name.c_str()); !removed) {
          return std::unexpected(removed.error());
        }
        continue;
      }
      auto known = recorded.find(*id);
      std::uint64_t generation = known != recorded.end() ? known->second : next_generation();
      insert_entry(*id, info->size, generation);
    }
  }
  return {};
}

std::expected<void, IoError> DiskTier::remove_leftover_admissions() {
  const int tmp = tmp_fd_.get();
  auto names = cache_files::list_names(tmp);
  if (!names) return std::unexpected(names.error());
  for (const std::string& name : *names) {
    if (!is_admission_file_name(name)) continue;
    auto info = cache_files::entry_info(tmp, name.c_str());
    if (!info) return std::unexpected(info.error());
    if (info->is_directory) continue;
    if (auto removed = cache_files::remove_file(tmp, name.c_str()); !removed) {
      return std::unexpected(removed.error());
    }
  }
  return {};
}

std::expected<Fd, IoError> DiskTier::object_directory(const BlobId& id, bool create) const {
  const std::string sub(id.text().substr(0, 2));
  return open_own_directory(objects_fd_.get(), sub.c_str(), directory_ / "objects" / sub, create);
}

std::expected<bool, IoError> DiskTier::remove_object(const BlobId& id) {
  auto dir = object_directory(id, /*create=*/false);
  if (!dir && dir.error().code == std::errc::no_such_file_or_directory) return false;
  if (!dir) return std::unexpected(dir.error());
  const std::string rest(id.text().substr(2));
  return cache_files::remove_file(dir->get(), rest.c_str());
}

std::expected<void, IoError> DiskTier::discard_entry(const BlobId& id) {
  if (auto removed = remove_object(id); !removed) return std::unexpected(removed.error());
  if (auto entry = index_.find(id); entry != index_.end()) remove_entry(entry);
  return write_index();
}

std::expected<std::vector<EvictedEntry>, IoError> DiskTier::make_space(std::uint64_t target) {
  std::vector<EvictedEntry> evicted;
  if (auto made = make_space(target, evicted); !made) return std::unexpected(made.error());
  return evicted;
}

std::expected<void, IoError> DiskTier::make_space(std::uint64_t target,
                                                  std::vector<EvictedEntry>& evicted) {
  if (auto made = evict_down_to(target, evicted); !made) return made;
  return write_index();
}

std::expected<void, IoError> DiskTier::evict_down_to(std::uint64_t target,
                                                     std::vector<EvictedEntry>& evicted) {
  while (charged_bytes_ > target) {
    std::optional<BlobId> victim = select_eviction_victim();
    if (!victim) {
      return std::unexpected(io_error(std::errc::operation_would_block,
                                      "all cache eviction candidates are being read"));
    }
    auto removed = remove_object(*victim);
    if (!removed) return std::unexpected(removed.error());
    if (!*removed) {
      // The file vanished behind the cache's back. The victim stays indexed and the caller gives
      // up; a later read of it finds the loss and discards the entry.
      return std::unexpected(io_error_from_errno(ENOENT));
    }
    auto entry = index_.find(*victim);
    evicted.push_back({*victim, entry->second.size});
    remove_entry(entry);
  }
  return {};
}

std::optional<BlobId> DiskTier::select_eviction_victim() const {
  const CacheIndex::value_type* best = nullptr;
  for (const auto& entry : index_) {
    if (reading_.contains(entry.first)) continue;
    if (best == nullptr || entry.second.generation < best->second.generation) best = &entry;
  }
  if (best == nullptr) return std::nullopt;
  return best->first;
}

void DiskTier::flush_generations() {
  if (auto written = write_index(); !written) {
    runtime::warn(kCacheLogTarget,
                  "segment cache could not flush access generations during shutdown",
                  {{"error", written.error().text}});
  }
}

std::expected<void, IoError> DiskTier::store_object(const BlobId& id,
                                                    std::span<const std::uint8_t> bytes,
                                                    std::uint64_t generation) {
  auto dir = object_directory(id, /*create=*/true);
  if (!dir) return std::unexpected(dir.error());
  const std::string temporary = core::render_message("{}-{}", id.text(), generation);
  const std::string rest(id.text().substr(2));
  return cache_files::replace_file(tmp_fd_.get(), temporary.c_str(), dir->get(), rest.c_str(),
                                   bytes);
}

void DiskTier::insert_entry(const BlobId& id, std::uint64_t size, std::uint64_t generation) {
  if (auto existing = index_.find(id); existing != index_.end()) remove_entry(existing);
  index_.emplace(id, IndexEntry{size, generation});
  charged_bytes_ += entry_charge(size);
}

void DiskTier::begin_read(const BlobId& id) {
  ++reading_[id];
}

void DiskTier::end_read(const BlobId& id) {
  auto count = reading_.find(id);
  if (count != reading_.end() && --count->second == 0) reading_.erase(count);
}

IndexEntry* DiskTier::find(const BlobId& id) {
  auto entry = index_.find(id);
  return entry == index_.end() ? nullptr : &entry->second;
}

void DiskTier::remove_entry(CacheIndex::iterator entry) {
  charged_bytes_ -= entry_charge(entry->second.size);
  index_.erase(entry);
}

}  // namespace tavoro::store
