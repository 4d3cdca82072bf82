// Writes a database's published snapshot into a store as a transactor lays it out: the EAVT index
// keys of the datoms in segments (one plain segment, or an index manifest over several), the
// schema metadata under "meta:", the published root record under "db:", and, for an encrypted
// database, the key manifest under "keys:" with every blob encrypted.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tavoro/core/aes_gcm_siv.hpp"
#include "tavoro/core/datom.hpp"
#include "tavoro/core/schema_payload.hpp"
#include "tavoro/db/db.hpp"
#include "tavoro/store/blob_id.hpp"
#include "tavoro/store/key_manifest.hpp"
#include "tavoro/store/store.hpp"

namespace tavoro::testing {

// Encrypts every blob written under `key` as storage-key `epoch`.
struct BlobEncryption {
  std::array<std::uint8_t, core::kAesKeySize> key{};
  std::uint32_t epoch = 1;
};

struct SnapshotSpec {
  std::string database = "db";
  std::uint32_t version = 5;
  std::uint64_t basis_t = 0;
  std::uint64_t next_user_sequence = 1000;
  core::DecodedAttributes attributes;
  std::vector<core::Keyword> interner;  // the interner section, in id order
  std::vector<core::Datom> current;
  std::optional<std::vector<core::Datom>> history;  // none: no history group
  // Records per segment under an index manifest; 0: each index is one plain segment.
  std::size_t records_per_segment = 0;
  std::optional<BlobEncryption> encryption;
};

// What was written: the root blob of each index and the segments under a manifest.
struct WrittenSnapshot {
  store::BlobId current_root = store::blob_id_of({});
  std::optional<store::BlobId> history_root;
  std::vector<store::BlobId> current_segments;  // empty for a plain segment
};

// The datoms' EAVT index keys in index order.
[[nodiscard]] std::vector<store::Bytes> eavt_records(std::span<const core::Datom> datoms);

// Writes the index of `records` (see SnapshotSpec::records_per_segment) and gives its root id and
// its segments. Blobs go through `put_if_absent`, encrypted when `encryption` is given.
[[nodiscard]] WrittenSnapshot write_index(store::Store& store,
                                          std::span<const store::Bytes> records,
                                          std::size_t records_per_segment,
                                          const std::optional<BlobEncryption>& encryption);

// Sets a root (which must not exist yet). Throws std::runtime_error when the store refuses.
void put_root(store::Store& store, const std::string& name, std::span<const std::uint8_t> bytes);

// Puts a blob (encrypted when asked) and gives its id. Throws when the store refuses.
store::BlobId put_blob(store::Store& store, std::span<const std::uint8_t> bytes,
                       const std::optional<BlobEncryption>& encryption = std::nullopt);

// The metadata root's bytes for the snapshot's attributes and interner.
[[nodiscard]] store::Bytes write_metadata(const SnapshotSpec& spec);

// Writes the whole snapshot of `spec` (the "keys:" root only when it is encrypted: one active
// storage-key epoch whose wrapped key is the key itself, under key-encryption key "kek-1").
WrittenSnapshot write_snapshot(store::Store& store, const SnapshotSpec& spec);

// A lean snapshot of `db` under `database`, for large fixtures: the attributes from entity 100 on
// with their idents (the bootstrap's stay implicit) and the user partition's recorded datoms, no
// history (the test transactor's snapshot_spec_of writes everything a transactor publishes).
// REQUIRES: `db` holds no retractions (its recorded datoms are its current ones).
[[nodiscard]] SnapshotSpec user_snapshot_spec_of(const db::Db& db, std::string database);

// The key manifest write_snapshot stores for `encryption`.
[[nodiscard]] store::KeyManifest snapshot_key_manifest(const BlobEncryption& encryption);

}  // namespace tavoro::testing
