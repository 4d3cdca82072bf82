// The published snapshot load. Every fetch is awaited on its own, in order: key manifest, root,
// metadata, current index, history index.
#include "tavoro/peer/snapshot_load.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "tavoro/core/index_key.hpp"
#include "tavoro/core/schema_payload.hpp"
#include "tavoro/db/db.hpp"
#include "tavoro/db/decoded_schema.hpp"
#include "tavoro/peer/decrypting_segment_source.hpp"
#include "tavoro/store/index_manifest.hpp"
#include "tavoro/store/key_manifest.hpp"
#include "tavoro/store/root_name.hpp"
#include "tavoro/store/root_record.hpp"

namespace tavoro::peer {
namespace {

using store::StoreError;
template <class T>
using Loaded = std::expected<T, PeerError>;

PeerError snapshot_error(SnapshotError::Payload payload) {
  return PeerError{SnapshotError{std::move(payload)}};
}

asio::awaitable<std::expected<store::SegmentBytes, StoreError>> fetch_reachable(
    SegmentSource& source, store::BlobId id) {
  auto fetching = source.fetch_segment(id);
  auto fetched = co_await std::move(fetching);
  if (!fetched) co_return std::unexpected(std::move(fetched).error());
  if (!*fetched) co_return std::unexpected(StoreError::missing_reachable_blob(std::move(id)));
  co_return std::move(*fetched);
}

// The ring of every storage-key epoch of `manifest`, unwrapped in manifest order.
asio::awaitable<Loaded<StorageKeyRing>> unwrap_ring(const store::KeyManifest& manifest,
                                                    ClassKeySource& keys) {
  StorageKeyRing ring;
  for (const store::StorageKeyEntry& entry : manifest.storage_keys) {
    auto unwrapping = keys.unwrap_storage_key(manifest, entry.kek_epoch, entry.wrapped_key);
    auto key = co_await std::move(unwrapping);
    if (!key)
      co_return std::unexpected(
          snapshot_error(StoreError::storage_key_refused(std::move(key.error()))));
    ring[entry.epoch] = std::move(*key);
  }
  co_return ring;
}

// The source the rest of the load reads through: `source` itself for a database without storage
// keys, else a decrypting source over it.
asio::awaitable<Loaded<SharedSegmentSource>> keyed_source(SharedSegmentSource source,
                                                          const std::string& database,
                                                          const SharedClassKeySource& keys) {
  auto fetching = source->fetch_root(store::key_manifest_root_name(database));
  auto root = co_await std::move(fetching);
  if (!root) co_return std::unexpected(snapshot_error(std::move(root).error()));
  if (!*root) co_return source;
  auto manifest = store::parse_key_manifest(**root);
  if (!manifest) co_return std::unexpected(snapshot_error(std::move(manifest).error()));
  if (manifest->storage_keys.empty()) co_return source;
  if (!keys)
    co_return std::unexpected(snapshot_error(
        StoreError::no_storage_key_configured(database, manifest->key_encryption_key)));
  auto unwrapping = unwrap_ring(*manifest, *keys);
  auto ring = co_await std::move(unwrapping);
  if (!ring) co_return std::unexpected(std::move(ring).error());
  co_return decrypting_segment_source(std::make_shared<const StorageKeyRing>(std::move(*ring)),
                                      std::move(source));
}

using RecordSpans = std::vector<std::span<const std::uint8_t>>;
// Takes the records of one segment, views into its bytes valid for the call; false stops the
// walk.
using SegmentRecords = std::function<bool(const RecordSpans& records)>;

// Hands the records of each segment of the index rooted at `id` to `take`, one segment at a
// time and in order, so that no more than one segment is held at once.
asio::awaitable<std::expected<void, StoreError>> walk_index(SegmentSource& source, store::BlobId id,
                                                            const SegmentRecords& take) {
  auto fetching = fetch_reachable(source, std::move(id));
  auto blob = co_await std::move(fetching);
  if (!blob) co_return std::unexpected(std::move(blob).error());
  RecordSpans records;
  if (!store::has_index_manifest_magic(**blob)) {
    auto split = store::split_segment_records(**blob, records);
    if (!split) co_return std::unexpected(std::move(split).error());
    take(records);
    co_return std::expected<void, StoreError>{};
  }
  auto manifest = store::parse_index_manifest(**blob);
  if (!manifest) co_return std::unexpected(std::move(manifest).error());
  blob->reset();
  for (store::BlobId& child : manifest->children) {
    auto fetching_child = fetch_reachable(source, std::move(child));
    auto segment = co_await std::move(fetching_child);
    if (!segment) co_return std::unexpected(std::move(segment).error());
    auto split = store::split_segment_records(**segment, records);
    if (!split) co_return std::unexpected(std::move(split).error());
    if (!take(records)) break;
  }
  co_return std::expected<void, StoreError>{};
}

// Decodes the datoms of the EAVT index rooted at `id` one segment at a time into a buffer reused
// across segments, and hands each segment's datoms to `take` (held by value: the task outlives
// the call that made it).
asio::awaitable<Loaded<void>> decode_index(SegmentSource& source, store::BlobId id,
                                           std::function<void(std::span<const core::Datom>)> take) {
  std::vector<core::Datom> datoms;
  std::optional<core::SortableError> undecodable;
  const SegmentRecords decode = [&](const RecordSpans& records) {
    datoms.clear();
    for (const auto record : records) {
      auto datom = core::decode_index_key(
          core::IndexKind::Eavt,
          std::string_view(reinterpret_cast<const char*>(record.data()), record.size()));
      if (!datom) {
        undecodable = std::move(datom).error();
        return false;
      }
      datoms.push_back(std::move(*datom));
    }
    take(datoms);
    return true;
  };
  auto walking = walk_index(source, std::move(id), decode);
  auto walked = co_await std::move(walking);
  if (!walked) co_return std::unexpected(snapshot_error(std::move(walked).error()));
  if (undecodable) co_return std::unexpected(snapshot_error(std::move(*undecodable)));
  co_return Loaded<void>{};
}

// The published root record, or none when nothing is published.
asio::awaitable<Loaded<std::optional<store::PublishedRoot>>> read_published_root(
    SegmentSource& source, const std::string& database) {
  auto fetching = source.fetch_root(store::database_root_name(database));
  auto bytes = co_await std::move(fetching);
  if (!bytes) co_return std::unexpected(snapshot_error(std::move(bytes).error()));
  if (!*bytes) co_return std::nullopt;
  auto root = store::parse_published_root(**bytes);
  if (!root) co_return std::unexpected(snapshot_error(SnapshotError::MalformedRoot{database}));
  if (root->version > store::kPublishedRootVersion)
    co_return std::unexpected(
        snapshot_error(SnapshotError::FormatTooNew{root->version, store::kPublishedRootVersion}));
  co_return std::move(*root);
}

asio::awaitable<Loaded<core::DecodedSchemaSnapshot>> read_metadata(SegmentSource& source,
                                                                   const std::string& database) {
  auto fetching = source.fetch_root(store::meta_root_name(database));
  auto bytes = co_await std::move(fetching);
  if (!bytes) co_return std::unexpected(snapshot_error(std::move(bytes).error()));
  if (!*bytes) co_return std::unexpected(snapshot_error(SnapshotError::NoMetadataRoot{database}));
  auto decoded = core::decode_schema_snapshot(**bytes);
  if (!decoded) co_return std::unexpected(snapshot_error(std::move(decoded).error()));
  co_return std::move(*decoded);
}

// The value from the root's index trees and the decoded metadata. The datoms go to the value
// segment by segment; a load that fails leaves no value behind.
asio::awaitable<Loaded<db::Db>> build_snapshot(SharedSegmentSource source,
                                               const store::PublishedRoot& root,
                                               core::DecodedSchemaSnapshot metadata) {
  db::SnapshotBuilder builder(root.basis_t, root.sequence_hint,
                              db::schema_from_attributes(metadata.attributes),
                              std::move(metadata.attributes.idents), metadata.interner);
  if (!root.history_roots) {
    auto loading = decode_index(*source, (*root.current_roots)[0],
                                [&](std::span<const core::Datom> datoms) { builder.add(datoms); });
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return std::unexpected(std::move(loaded).error());
    co_return std::move(builder).finish(false);
  }
  // The history holds no datoms of no-history attributes; their current datoms stand in, after
  // the history's.
  auto loading_current = decode_index(
      *source, (*root.current_roots)[0],
      [&](std::span<const core::Datom> datoms) { builder.add_history_stand_ins(datoms); });
  auto current = co_await std::move(loading_current);
  if (!current) co_return std::unexpected(std::move(current).error());
  auto loading_history =
      decode_index(*source, (*root.history_roots)[0],
                   [&](std::span<const core::Datom> datoms) { builder.add(datoms); });
  auto history = co_await std::move(loading_history);
  if (!history) co_return std::unexpected(std::move(history).error());
  co_return std::move(builder).finish(true);
}

}  // namespace

asio::awaitable<std::expected<std::vector<store::Bytes>, StoreError>> load_index_manifest(
    SharedSegmentSource source, store::BlobId id) {
  std::vector<store::Bytes> all;
  const SegmentRecords append = [&](const RecordSpans& records) {
    for (const auto record : records)
      all.emplace_back(record.begin(), record.end());
    return true;
  };
  auto walking = walk_index(*source, std::move(id), append);
  auto walked = co_await std::move(walking);
  if (!walked) co_return std::unexpected(std::move(walked).error());
  co_return all;
}

asio::awaitable<std::expected<std::optional<db::Db>, PeerError>> load_published_snapshot(
    SharedSegmentSource source, std::string database, SharedClassKeySource keys) {
  auto keying = keyed_source(std::move(source), database, keys);
  auto keyed = co_await std::move(keying);
  if (!keyed) co_return std::unexpected(std::move(keyed).error());
  auto reading = read_published_root(**keyed, database);
  auto root = co_await std::move(reading);
  if (!root) co_return std::unexpected(std::move(root).error());
  if (!*root || !(*root)->current_roots) co_return std::nullopt;
  auto reading_meta = read_metadata(**keyed, database);
  auto metadata = co_await std::move(reading_meta);
  if (!metadata) co_return std::unexpected(std::move(metadata).error());
  auto building = build_snapshot(std::move(*keyed), **root, std::move(*metadata));
  auto built = co_await std::move(building);
  if (!built) co_return std::unexpected(std::move(built).error());
  co_return std::optional<db::Db>(std::move(*built));
}

}  // namespace tavoro::peer
