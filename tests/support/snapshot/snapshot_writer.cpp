/*
 * Writes a database snapshot into a store in the layout a reader expects: index blobs first, then
 * the named roots that lead to them. write_snapshot drives the rest, encoding datoms to sorted
 * records, cutting them into segments and publishing the resulting blob ids. user_snapshot_spec_of
 * prepares its input from a live database. Store failures are thrown as runtime_error, so a
 * fixture is either complete or stops the test.
 */
#include "snapshot_writer.hpp"

#include <algorithm>
#include <stdexcept>

#include "encrypted_blob_writer.hpp"
#include "payload_writers.hpp"
#include "store_records.hpp"
#include "tavoro/core/index_key.hpp"
#include "tavoro/runtime/block_on.hpp"
#include "tavoro/store/root_name.hpp"
#include "tavoro/store/root_record.hpp"

namespace tavoro::testing {
namespace {

store::Bytes bytes_of(const std::string& text) {
  return {text.begin(), text.end()};
}

}  // namespace

// Sorts the encoded keys, not the datoms. std::string compares its characters as unsigned bytes,
// so the records come out in plain byte order.
std::vector<store::Bytes> eavt_records(std::span<const core::Datom> datoms) {
  std::vector<std::string> keys;
  keys.reserve(datoms.size());
  for (const core::Datom& datom : datoms)
    keys.push_back(core::encode_index_key(core::IndexKind::Eavt, datom));
  std::sort(keys.begin(), keys.end());
  std::vector<store::Bytes> records;
  records.reserve(keys.size());
  for (const std::string& key : keys)
    records.push_back(bytes_of(key));
  return records;
}

// With encryption the store receives the encrypted bytes, and the id returned belongs to those,
// not to the plain input.
store::BlobId put_blob(store::Store& store, std::span<const std::uint8_t> bytes,
                       const std::optional<BlobEncryption>& encryption) {
  store::Bytes stored(bytes.begin(), bytes.end());
  if (encryption) stored = write_encrypted_blob(encryption->key, encryption->epoch, bytes);
  auto put = runtime::block_on(store.put_if_absent(stored));
  if (!put) throw std::runtime_error("cannot put a fixture blob: " + put.error().message());
  return *put;
}

// nullopt stands for no previous value, so this is meant to create a root, not to replace one. The
// bytes are written as given: encryption applies to blobs, not to roots.
void put_root(store::Store& store, const std::string& name, std::span<const std::uint8_t> bytes) {
  auto set = runtime::block_on(
      store.cas_root(name, std::nullopt, store::Bytes(bytes.begin(), bytes.end())));
  if (!set) throw std::runtime_error("cannot set a fixture root: " + set.error().message());
}

WrittenSnapshot write_index(store::Store& store, std::span<const store::Bytes> records,
                            std::size_t records_per_segment,
                            const std::optional<BlobEncryption>& encryption) {
  WrittenSnapshot written;
  // Zero asks for the flat layout, one segment that is itself the root, and leaves
  // current_segments empty. It has to be handled before the loop below, which would not advance
  // with a step of 0.
  if (records_per_segment == 0) {
    written.current_root = put_blob(store, test_support::write_segment(records), encryption);
    return written;
  }
  store::IndexManifest manifest;
  // The last segment takes what is left: 10 records at 4 per segment give 4, 4 and 2. Without
  // records the loop does not run and the manifest has no children.
  for (std::size_t at = 0; at < records.size(); at += records_per_segment) {
    const auto part = records.subspan(at, std::min(records_per_segment, records.size() - at));
    manifest.children.push_back(put_blob(store, test_support::write_segment(part), encryption));
  }
  written.current_segments = manifest.children;
  written.current_root =
      put_blob(store, bytes_of(test_support::write_index_manifest(manifest)), encryption);
  return written;
}

store::Bytes write_metadata(const SnapshotSpec& spec) {
  const Bytes attributes = write_attributes_section(spec.attributes, 2);
  const Bytes interner = write_interner_section(spec.interner);
  return write_schema_snapshot(attributes, interner);
}

// Takes epoch and key from the same BlobEncryption that put_blob encrypts with, so the entry fits
// the blobs.
store::KeyManifest snapshot_key_manifest(const BlobEncryption& encryption) {
  store::KeyManifest manifest;
  manifest.key_encryption_key = "kek-1";
  store::StorageKeyEntry entry;
  entry.epoch = encryption.epoch;
  entry.kek_epoch = 1;
  entry.wrapped_key.assign(encryption.key.begin(), encryption.key.end());
  manifest.storage_keys.push_back(entry);
  return manifest;
}

WrittenSnapshot write_snapshot(store::Store& store, const SnapshotSpec& spec) {
  if (spec.encryption)
    put_root(store, store::key_manifest_root_name(spec.database),
             bytes_of(test_support::write_key_manifest(snapshot_key_manifest(*spec.encryption))));
  const auto current = eavt_records(spec.current);
  WrittenSnapshot written = write_index(store, current, spec.records_per_segment, spec.encryption);
  store::PublishedRoot root;
  root.version = spec.version;
  root.basis_t = spec.basis_t;
  root.sequence_hint = spec.next_user_sequence;
  // The four index roots all name the one index written above, whose keys are encoded and sorted
  // as EAVT.
  root.current_roots = store::IndexRoots{written.current_root, written.current_root,
                                         written.current_root, written.current_root};
  // Without a history both history roots keep their defaults. With an empty one an index is still
  // written and published.
  if (spec.history) {
    const auto history = eavt_records(*spec.history);
    const store::BlobId id =
        write_index(store, history, spec.records_per_segment, spec.encryption).current_root;
    written.history_root = id;
    root.history_roots = store::IndexRoots{id, id, id, id};
  }
  put_root(store, store::meta_root_name(spec.database), write_metadata(spec));
  // Comes last, so that the published root appears when the blobs and the metadata it depends on
  // are already stored.
  put_root(store, store::database_root_name(spec.database),
           bytes_of(test_support::write_published_root(root)));
  return written;
}

// Copies the parts of a database that a snapshot has to carry. The remaining fields, such as
// version and encryption, keep their SnapshotSpec defaults for the caller to set.
SnapshotSpec user_snapshot_spec_of(const db::Db& db, std::string database) {
  SnapshotSpec spec;
  spec.database = std::move(database);
  spec.basis_t = db.basis_t;
  spec.next_user_sequence = db.next_user_sequence;
  // Entities below 100 are the bootstrap's attributes, which every reader installs itself.
  for (const auto& [id, attribute] : db.schema.attrs)
    if (id.value >= 100) spec.attributes.attrs[id] = attribute;
  // Must follow the loop over the attributes, whose result is the filter here. Both directions are
  // filled, since by_id and by_keyword have to agree.
  for (const auto& [id, ident] : db.idents->by_id)
    if (spec.attributes.attrs.contains(id)) {
      spec.attributes.idents.by_id[id] = ident;
      spec.attributes.idents.by_keyword[ident] = id;
    }
  // Attributes travel in spec.attributes, so datoms about entities outside the user partition are
  // left out.
  for (const auto& recorded : db.recorded) {
    const core::Datom datom = *recorded;
    if (datom.e.partition() == core::EntityId::kUserPartition) spec.current.push_back(datom);
  }
  return spec;
}

}  // namespace tavoro::testing
