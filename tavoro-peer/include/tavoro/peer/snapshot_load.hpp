// Loading a database's published snapshot from storage: the key manifest (and the storage keys
// when segments are encrypted), the published root record, the schema metadata, and the index
// segments of the current datoms and, when published, of the history.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "tavoro/db/db.hpp"
#include "tavoro/peer/class_key_source.hpp"
#include "tavoro/peer/peer_error.hpp"
#include "tavoro/peer/segment_source.hpp"

namespace tavoro::peer {

// The database value of the snapshot published for `database`, read through `source` one fetch
// at a time; none when nothing is published (no "db:" root, or a root without current index
// roots). When the key manifest lists storage-key epochs, every epoch's key is unwrapped through
// `keys` in manifest order and segments are read decrypted; without `keys` the load fails before
// the published root is read. Every failure is PeerError::Snapshot: Store (a root or blob that
// cannot be read, a key manifest that does not parse, NoStorageKeyConfigured, a refused key as
// StorageKeyUnavailable, a missing or malformed index blob), MalformedRoot, FormatTooNew (above
// 5), NoMetadataRoot, Wire (metadata that does not decode) or Sortable (a record that is not an
// EAVT index key). No partial value is ever returned. With a published history the value holds
// the whole history; without it only the current datoms.
[[nodiscard]] asio::awaitable<std::expected<std::optional<db::Db>, PeerError>>
load_published_snapshot(SharedSegmentSource source, std::string database,
                        SharedClassKeySource keys);

// The records of the index whose root blob is `id`, in order: a manifest's children fetched one
// at a time in manifest order, or the blob itself when it is a single segment. Fails with the
// source's error, MissingReachableBlob naming the blob that is absent, or the error of a manifest
// or segment that does not parse.
[[nodiscard]] asio::awaitable<std::expected<std::vector<store::Bytes>, store::StoreError>>
load_index_manifest(SharedSegmentSource source, store::BlobId id);

}  // namespace tavoro::peer
