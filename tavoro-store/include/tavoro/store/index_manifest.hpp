// Index manifests and segments: how a snapshot's index trees are stored. A tree's root id names
// either a leaf segment (length-prefixed records) or an index manifest (a text listing the ids
// of the leaf segments, in order).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "tavoro/store/blob_id.hpp"
#include "tavoro/store/store_error.hpp"

namespace tavoro::store {

struct IndexManifest {
  std::vector<BlobId> children;  // in file order; may be empty

  friend bool operator==(const IndexManifest&, const IndexManifest&) = default;
};

// True when `bytes` begin with the 24-byte manifest magic. Nothing after the magic is looked at,
// so this tells a manifest from a segment but does not validate it.
[[nodiscard]] bool has_index_manifest_magic(std::span<const std::uint8_t> bytes) noexcept;

// Parses a manifest: the magic line alone, then one child id per line (64 hexadecimal digits,
// either case, kept as written). Fails with an Io StoreError (a generic I/O error code) and the
// text "malformed index manifest: {}" with "not UTF-8", "missing magic" or "invalid child id".
[[nodiscard]] std::expected<IndexManifest, StoreError> parse_index_manifest(
    std::span<const std::uint8_t> bytes);

// Splits a leaf segment into its records (each an 8-byte big-endian length, then that many
// bytes). Fails with an Io StoreError (a generic I/O error code) "truncated segment" when a length
// or a record runs past the end; no records are returned then.
[[nodiscard]] std::expected<std::vector<Bytes>, StoreError> parse_segment_records(
    std::span<const std::uint8_t> bytes);

// The same split without copies: `records` is cleared, then gets a view into `bytes` for each
// record, so one vector can be reused across segments. On failure `records` holds no complete
// split and must not be used.
[[nodiscard]] std::expected<void, StoreError> split_segment_records(
    std::span<const std::uint8_t> bytes, std::vector<std::span<const std::uint8_t>>& records);

}  // namespace tavoro::store
