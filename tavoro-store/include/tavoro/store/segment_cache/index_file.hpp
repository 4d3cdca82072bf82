// The segment cache's index file: one line "{id} {size} {generation}" per cached segment, in
// ascending byte order of the ids.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>

#include "tavoro/store/blob_id.hpp"
#include "tavoro/store/segment_cache/io_error.hpp"

namespace tavoro::store {

struct IndexEntry {
  std::uint64_t size = 0;        // length of the object file in bytes
  std::uint64_t generation = 0;  // access generation of the entry's last use
};

using CacheIndex = std::unordered_map<BlobId, IndexEntry>;

// What an index file records: each id with its generation. Sizes are not kept, since the object
// files decide them.
using RecordedIndex = std::unordered_map<BlobId, std::uint64_t>;

// Bytes charged per entry on top of its size, for the file system's own bookkeeping.
inline constexpr std::uint64_t kEntryOverhead = 96;

// The charge of an entry of `size` bytes: size plus the overhead, saturating.
[[nodiscard]] std::uint64_t entry_charge(std::uint64_t size) noexcept;

// The longest index line that parse_index_file takes without blanks to spare: an id, a blank,
// two numbers of up to 20 digits each with a leading "+", a blank between them, and CR LF.
inline constexpr std::uint64_t kLongestIndexLine = 64 + 1 + 21 + 1 + 21 + 2;

// The largest index file worth reading for a cache of `capacity_bytes`: every entry is charged at
// least kEntryOverhead, so the cache holds at most capacity / kEntryOverhead entries, each one
// line of at most kLongestIndexLine bytes. Saturates. A larger file was not written by a cache of
// this capacity (or was written under a larger one, whose surplus entries would be evicted now).
[[nodiscard]] std::uint64_t index_file_limit(std::uint64_t capacity_bytes) noexcept;

// Reads index text. Columns are separated by runs of blanks or tabs; a CR before each LF is
// accepted. A later line for the same id replaces an earlier one.
// Fails (kind bad message) on the first line that does not hold exactly an id of 64 hexadecimal
// digits and two unsigned 64-bit decimal numbers (each with an optional leading "+"); blank lines
// are malformed too.
[[nodiscard]] std::expected<RecordedIndex, IoError> parse_index_file(std::string_view text);

// The text of `index`: one line per entry, sorted by id.
[[nodiscard]] std::string render_index_file(const CacheIndex& index);

}  // namespace tavoro::store
