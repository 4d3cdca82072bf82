/*
 * Publishes small databases into a scratch store and reads them back through
 * load_published_snapshot, checking the resulting db::Db or the error text. The store is arranged
 * first, either by testing::write_snapshot, which lays down a whole snapshot, or by publish and
 * publish_blob, which write the index blobs, the "meta:db" root and the "db:db" root one by one so
 * that a single piece can be wrong. load then reads that store through a new segment source, and
 * text_of flattens the outcome to a string. Tests share no stored state; the helpers just have to
 * agree on the database name "db".
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "channel_fixture.hpp"
#include "peer_fixture.hpp"
#include "people_db.hpp"
#include "snapshot_fixture.hpp"
#include "snapshot_writer.hpp"
#include "store_records.hpp"
#include "tavoro/db/db_indexes.hpp"
#include "tavoro/db/protect/class_keys.hpp"
#include "tavoro/peer/snapshot_load.hpp"
#include "tavoro/peer/store_segment_source.hpp"
#include "tavoro/store/root_record.hpp"

namespace tavoro::peer {
namespace {

using store::Bytes;
using Loaded = std::expected<std::optional<db::Db>, PeerError>;

// Drives the coroutine to its end and gives its result. With the default null `keys` the load has
// no key source, which is enough for a store whose segments are not encrypted.
Loaded load(const ScratchStore& scratch, SharedClassKeySource keys = nullptr) {
  return run(load_published_snapshot(store_segment_source(scratch.store()), "db", std::move(keys)));
}

// Any success gives "loaded", whether or not the optional holds a database, so a failure case that
// unexpectedly loads shows up as a text mismatch instead of a bad access to error().
std::string text_of(const Loaded& loaded) {
  return loaded ? std::string("loaded") : loaded.error().message();
}

Bytes bytes_of(const std::string& text) {
  return {text.begin(), text.end()};
}

// The root name is "db:" followed by the database name, so this record is the one load finds for
// database "db".
void put_root_record(const ScratchStore& scratch, const store::PublishedRoot& root) {
  testing::put_root(*scratch.store(), "db:db", bytes_of(test_support::write_published_root(root)));
}

// A version 5 record at basis 2 whose every index root is `id` (none: no index roots).
store::PublishedRoot root_record(std::optional<store::BlobId> id) {
  store::PublishedRoot root;
  root.version = 5;
  root.basis_t = 2;
  // One blob can stand behind the four roots here because these tests publish a single EAVT index
  // and look at what the load makes of it.
  if (id) root.current_roots = store::IndexRoots{*id, *id, *id, *id};
  return root;
}

// Having no snapshot is a success with an empty optional, not an error. It comes about in two
// ways: no root record exists, or the record exists but names no index roots.
TEST(LoadPublishedSnapshot, NothingPublishedIsNoSnapshot) {
  ScratchStore empty;
  const Loaded none = load(empty);
  // The outer check is for an error, the inner one for a database; they must stay separate, since
  // an empty optional is the right answer here.
  ASSERT_TRUE(none) << text_of(none);
  EXPECT_FALSE(*none);

  ScratchStore without_roots;
  put_root_record(without_roots, root_record(std::nullopt));
  const Loaded no_index = load(without_roots);
  ASSERT_TRUE(no_index) << text_of(no_index);
  EXPECT_FALSE(*no_index);
}

TEST(LoadPublishedSnapshot, LoadsTheCurrentDatomsFromAManifestOrOneSegment) {
  // With 0 the index is one segment that is itself the root, so no child segments are reported.
  // With 1 the two datoms, Alicia and Bob, go to two segments under a manifest.
  for (std::size_t per_segment : {0, 1}) {
    ScratchStore scratch;
    testing::SnapshotSpec spec = renamed_person_spec();
    // Alice has sequence 1001, so Bob gets 1002, which is the very number the spec gives as
    // next_user_sequence. The load has to move past it, to 1003.
    spec.current.push_back(core::Datom{core::EntityId{kAlice.value + 1}, kName,
                                       core::DatomValue::str("Bob"), tx_of(1), true});
    spec.records_per_segment = per_segment;
    const auto written = testing::write_snapshot(*scratch.store(), spec);
    EXPECT_EQ(written.current_segments.size(), per_segment == 0 ? 0u : 2u);

    const Loaded loaded = load(scratch);
    ASSERT_TRUE(loaded && *loaded) << text_of(loaded);
    const db::Db& value = **loaded;
    EXPECT_EQ(value.basis_t, 2u);
    // Bob's entity lies beyond the root's hint; the value never hands out a used sequence.
    EXPECT_EQ(value.next_user_sequence, 1003u);
    EXPECT_FALSE(value.complete_history);
    EXPECT_EQ(value.idents->by_id.at(kName), core::parse_keyword(":person/name"));
    EXPECT_EQ(db::entity_attribute_values(value, kAlice, kName),
              std::vector{core::DatomValue::str("Alicia")});
    EXPECT_EQ(db::db_stats(value).entities, 2u);
  }
}

TEST(LoadPublishedSnapshot, AHistoryGroupMakesHistoryComplete) {
  ScratchStore with;
  testing::write_snapshot(*with.store(), renamed_person_spec(true));
  const Loaded loaded = load(with);
  ASSERT_TRUE(loaded && *loaded) << text_of(loaded);
  EXPECT_TRUE((*loaded)->complete_history);
  // The three entries are Alice asserted at t 1, Alice retracted at t 2 and Alicia asserted at t
  // 2. As of t 1 just the first of them counts, which gives "Alice" below.
  EXPECT_EQ(db::entity_attribute_values(db::history(**loaded), kAlice, kName).size(), 3u);
  EXPECT_EQ(db::entity_attribute_values(db::as_of(**loaded, 1), kAlice, kName),
            std::vector{core::DatomValue::str("Alice")});

  ScratchStore without;
  testing::write_snapshot(*without.store(), renamed_person_spec(false));
  const Loaded current_only = load(without);
  ASSERT_TRUE(current_only && *current_only) << text_of(current_only);
  // Without a history group the load still succeeds, but history can show no more than the one
  // current datom, Alicia at t 2.
  EXPECT_EQ(db::entity_attribute_values(db::history(**current_only), kAlice, kName).size(), 1u);
}

// The datoms about user-partition entities that index `kind` of `value` holds, in index order.
std::vector<core::Datom> user_entries(const db::Db& value, core::IndexKind kind) {
  // The cursor's order is kept, so comparing two of these vectors compares the ordering of the
  // indexes as well as their contents.
  std::vector<core::Datom> out;
  for (auto at = db::scan_index_prefix(value, kind, ""); at.valid(); at.next()) {
    if (at.value()->e.partition() == core::EntityId::kUserPartition) out.push_back(*at.value());
  }
  return out;
}

// The engine plans from the statistics and reads nothing but the four indexes: a value loaded
// from a published snapshot runs queries as the published value does only when both hold the
// same entries and counts. An attribute whose `indexed` flag or value type got lost on the way
// would leave AVET or VAET short and turn lookups into scans. The published value also holds
// schema and transaction datoms, which a snapshot carries as metadata or leaves out, so the user
// partition and the user attributes are compared.
TEST(LoadPublishedSnapshot, KeepsTheIndexesAndStatisticsOfThePublishedValue) {
  const db::Db published = testing::build_people_db(testing::generate_people(300));
  testing::SnapshotSpec spec = testing::user_snapshot_spec_of(published, "db");
  // Several segments, so the value is built from runs added one after another.
  spec.records_per_segment = 256;
  ScratchStore scratch;
  // At 256 records a segment, three or more segments mean over 512 records, so this fails if the
  // generated data ever shrinks too far to exercise the merging of runs.
  ASSERT_GT(testing::write_snapshot(*scratch.store(), spec).current_segments.size(), 2u);
  const Loaded loaded = load(scratch);
  ASSERT_TRUE(loaded && *loaded) << text_of(loaded);

  for (core::IndexKind kind : {core::IndexKind::Eavt, core::IndexKind::Aevt, core::IndexKind::Avet,
                               core::IndexKind::Vaet}) {
    SCOPED_TRACE(std::string(core::index_kind_name(kind)));
    const auto expected = user_entries(published, kind);
    const auto entries = user_entries(**loaded, kind);
    // Guards against a comparison of two empty lists, which would pass without testing this index.
    EXPECT_FALSE(expected.empty());
    // The sizes are compared on their own so that a mismatch prints both counts; the full
    // comparison below reports no more than true or false.
    EXPECT_EQ(entries.size(), expected.size());
    EXPECT_TRUE(entries == expected);
  }
  auto people_stats = [](const db::Db& value) {
    auto per_attr = db::planner_stats(value).per_attr;
    // Attributes with ids below 100 are dropped because the published value has statistics for
    // schema and transaction datoms that the snapshot does not carry as datoms.
    std::erase_if(per_attr, [](const auto& entry) { return entry.first < 100; });
    return per_attr;
  };
  EXPECT_EQ(people_stats(**loaded), people_stats(published));
  // Shows that the filter left something to compare: six user attributes must remain.
  EXPECT_EQ(people_stats(**loaded).size(), 6u);
}

// Publishes an index made of `records` (see SnapshotSpec::records_per_segment) with the people
// metadata, and gives what was written.
testing::WrittenSnapshot publish(
    const ScratchStore& scratch, const std::vector<Bytes>& records, std::size_t per_segment = 0,
    const Bytes& metadata = testing::write_metadata(renamed_person_spec())) {
  // The nullopt leaves the segments unencrypted, so the failure cases built on this need no key
  // source.
  const auto written = testing::write_index(*scratch.store(), records, per_segment, std::nullopt);
  // The metadata root is always written, with bad bytes if a case passes them; without it the load
  // would fail for want of metadata before the fault under test could show.
  testing::put_root(*scratch.store(), "meta:db", metadata);
  const store::BlobId& id = written.current_root;
  put_root_record(scratch, root_record(id));
  return written;
}

// Stores `bytes` as the root blob of the published index.
void publish_blob(const ScratchStore& scratch, const Bytes& bytes) {
  // The bytes are stored under their own id, so the blob is found and matches its name; what fails
  // afterwards is the parsing of its contents.
  const store::BlobId id = testing::put_blob(*scratch.store(), bytes);
  testing::put_root(*scratch.store(), "meta:db", testing::write_metadata(renamed_person_spec()));
  put_root_record(scratch, root_record(id));
}

// Each case breaks one piece of an otherwise loadable store and expects the error text to come
// through. Where a decoder produces the error, the expected text is taken by running that decoder
// on the same bytes, so the cases pin that its message is passed on unchanged, not how it is
// worded.
TEST(LoadPublishedSnapshot, Failures) {
  const Bytes truncated{0, 0, 0, 0, 0, 0, 0, 9, 'a'};
  const Bytes huge_length{0x80, 0, 0, 0, 0, 0, 0, 0, 'a'};
  const Bytes bad_manifest = bytes_of("tavoro-index-manifest-v1\nnot-an-id\n");
  const Bytes bad_metadata = bytes_of("x");
  const std::string not_a_key = "zz";
  struct Case {
    const char* name;
    std::function<void(ScratchStore&)> arrange;
    std::string text;
  };
  const Case cases[] = {
      {"format too new",
       [](ScratchStore& s) {
         // The rest of the snapshot is valid, so version 6 alone against the supported 5 must stop
         // the load.
         testing::SnapshotSpec spec = renamed_person_spec();
         spec.version = 6;
         testing::write_snapshot(*s.store(), spec);
       },
       "storage format 6 is newer than supported format 5"},
      {"malformed root",
       [](ScratchStore& s) { testing::put_root(*s.store(), "db:db", bytes_of("garbage")); },
       "malformed published root for database db"},
      {"no metadata root",
       [](ScratchStore& s) {
         // An empty segment is stored so that the index root resolves and the metadata root is the
         // one thing absent.
         const store::BlobId id = testing::put_blob(*s.store(), test_support::write_segment({}));
         put_root_record(s, root_record(id));
       },
       "published snapshot for database db has no metadata root"},
      {"metadata that does not decode", [&](ScratchStore& s) { publish(s, {}, 0, bad_metadata); },
       core::decode_schema_snapshot(bad_metadata).error().message()},
      {"a record that is not an index key",
       [&](ScratchStore& s) { publish(s, {bytes_of(not_a_key)}); },
       core::decode_index_key(core::IndexKind::Eavt, not_a_key).error().message()},
      {"truncated segment", [&](ScratchStore& s) { publish_blob(s, truncated); },
       store::parse_segment_records(truncated).error().message()},
      {"huge record length", [&](ScratchStore& s) { publish_blob(s, huge_length); },
       store::parse_segment_records(huge_length).error().message()},
      {"manifest with a bad line", [&](ScratchStore& s) { publish_blob(s, bad_manifest); },
       store::parse_index_manifest(bad_manifest).error().message()},
      {"missing root blob",
       [](ScratchStore& s) {
         // The id is computed from bytes that are never written, which gives a well-formed id with
         // no blob behind it. Metadata is in place so that the blob is what the load misses.
         const store::BlobId id = store::blob_id_of(bytes_of("never stored"));
         testing::put_root(*s.store(), "meta:db", testing::write_metadata(renamed_person_spec()));
         put_root_record(s, root_record(id));
       },
       "reachable blob is missing: " +
           std::string(store::blob_id_of(bytes_of("never stored")).text())},
  };
  // A new store for each case keeps the roots of one case from hiding the fault of the next.
  for (const auto& c : cases) {
    ScratchStore scratch;
    c.arrange(scratch);
    EXPECT_EQ(text_of(load(scratch)), c.text) << c.name;
  }
}

TEST(LoadPublishedSnapshot, AMissingManifestChildIsNamed) {
  ScratchStore scratch;
  // Three history records at one per segment give a manifest with three children. Removing the
  // middle one leaves the root readable, so the error must name the child's id and not the
  // manifest's.
  const auto written =
      publish(scratch, testing::eavt_records(renamed_person_spec(true).history.value()), 1);
  ASSERT_EQ(written.current_segments.size(), 3u);
  const store::BlobId& gone = written.current_segments[1];
  ASSERT_TRUE(run(scratch.store()->delete_blob(gone)));
  EXPECT_EQ(text_of(load(scratch)), "reachable blob is missing: " + std::string(gone.text()));
}

TEST(LoadPublishedSnapshot, EncryptedSegmentsNeedTheirStorageKeys) {
  testing::SnapshotSpec spec = renamed_person_spec(true);
  // One record per segment spreads the data over several encrypted blobs, which matters for the
  // count of unwraps checked below.
  spec.records_per_segment = 1;
  spec.encryption = testing::BlobEncryption{};
  spec.encryption->key.fill(0x5a);
  ScratchStore scratch;
  testing::write_snapshot(*scratch.store(), spec);
  auto key = db::protect::make_class_key(spec.encryption->key).value();

  // The script holds a single answer; a second unwrap would be refused with "no more answers".
  auto granting = std::make_shared<ScriptedKeySource>(std::vector<ScriptedKeySource::Answer>{key});
  const Loaded loaded = load(scratch, granting);
  ASSERT_TRUE(loaded && *loaded) << text_of(loaded);
  EXPECT_EQ(db::entity_attribute_values(**loaded, kAlice, kName),
            std::vector{core::DatomValue::str("Alicia")});
  // Several segments were read, yet the key was asked for once, for epoch 1: the load must reuse
  // an unwrapped key across segments.
  EXPECT_EQ(granting->asked, std::vector<std::uint32_t>{1});

  auto refusing = std::make_shared<ScriptedKeySource>(
      std::vector<ScriptedKeySource::Answer>{std::unexpected(std::string("vault sealed"))});
  // The refusal text of the key source is kept and prefixed, so the reader learns why the key was
  // denied.
  EXPECT_EQ(text_of(load(scratch, refusing)), "storage key unavailable: vault sealed");

  // Without a key source the load stops at the key manifest: a published root that would not
  // even parse is never read.
  ScratchStore keyed_only;
  testing::put_root(
      *keyed_only.store(), "keys:db",
      bytes_of(test_support::write_key_manifest(testing::snapshot_key_manifest(*spec.encryption))));
  testing::put_root(*keyed_only.store(), "db:db", bytes_of("garbage"));
  EXPECT_EQ(text_of(load(keyed_only)),
            "database \"db\" is encrypted under key kek-1; no storage key is configured");

  // A manifest without storage-key epochs: segments are read as stored.
  ScratchStore plain;
  // Naming a key-encryption key is not enough to make the database count as encrypted: with no
  // storage-key epochs in the manifest, the load needs no key source.
  store::KeyManifest classes_only;
  classes_only.key_encryption_key = "kek-1";
  testing::put_root(*plain.store(), "keys:db",
                    bytes_of(test_support::write_key_manifest(classes_only)));
  testing::write_snapshot(*plain.store(), renamed_person_spec());
  EXPECT_EQ(text_of(load(plain)), "loaded");
}

}  // namespace
}  // namespace tavoro::peer
