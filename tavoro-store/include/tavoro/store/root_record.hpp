// The published root record: the small text that the transactor keeps in a database's "db:"
// root to point at its latest snapshot (its basis and the roots of its index trees).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "tavoro/store/blob_id.hpp"

namespace tavoro::store {

// The four index roots of a snapshot. The first is the root of the tree whose records are the
// datoms in EAVT index-key form; readers use only that one.
using IndexRoots = std::array<BlobId, 4>;

// A parsed record. The aux fields are carried for writers that round-trip the record; nothing in
// this library acts on them.
struct PublishedRoot {
  std::uint32_t version = 1;  // 1 for the legacy form without a header line
  std::uint64_t leading_number = 0;
  std::uint64_t basis_t = 0;
  std::optional<IndexRoots> current_roots;  // none: the snapshot holds no index yet
  std::optional<std::string> aux_id_1;
  std::int64_t aux_int_1 = 0;
  std::optional<std::string> aux_id_2;
  std::uint64_t sequence_hint = 0;
  std::optional<std::int64_t> aux_int_2;
  std::uint64_t aux_uint = 0;
  std::optional<IndexRoots> history_roots;  // required from version 5

  friend bool operator==(const PublishedRoot&, const PublishedRoot&) = default;
};

// The newest record version this library reads; callers refuse records above it.
inline constexpr std::uint32_t kPublishedRootVersion = 5;

// Parses a record. Returns none when the bytes are malformed in any way (not UTF-8, a required
// line missing or not a number, a broken root group); optional lines that are not numbers take
// their defaults instead. Does not look at whether the version is supported.
[[nodiscard]] std::optional<PublishedRoot> parse_published_root(
    std::span<const std::uint8_t> bytes);

}  // namespace tavoro::store
