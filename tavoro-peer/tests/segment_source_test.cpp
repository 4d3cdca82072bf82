/*
 * Checks the sources a peer reads segments and roots through: one on top of a store, one that
 * caches and one that decrypts, the last two wrapping an inner source. A segment's id is derived
 * from its bytes, so a source can check what it received and may keep it. A root is found by name
 * and can change, so fetch_root goes to the inner source and returns its bytes as they are.
 * Doubles stand in for the layer below, among them a store that alters blobs and a source that
 * counts calls.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "channel_fixture.hpp"
#include "encrypted_blob_writer.hpp"
#include "snapshot_fixture.hpp"
#include "tavoro/db/protect/class_keys.hpp"
#include "tavoro/peer/cached_segment_source.hpp"
#include "tavoro/peer/decrypting_segment_source.hpp"
#include "tavoro/peer/peer_config.hpp"
#include "tavoro/peer/store_segment_source.hpp"
#include "tavoro/store/memory_store.hpp"

namespace tavoro::peer {
namespace {

using store::Bytes;
using Fetched = store::StoreResult<std::optional<Bytes>>;

// A fetch's outcome with the shared bytes copied out, for comparisons.
Fetched fetched(store::StoreResult<store::SegmentBytes> result) {
  // Three outcomes stay distinct: an error, a successful fetch that found no blob, and the bytes
  // themselves.
  if (!result) return std::unexpected(std::move(result).error());
  if (!*result) return std::optional<Bytes>();
  return std::optional<Bytes>(**result);
}

// The bytes run 1, 8, 15 up to 7 * 31 + 1 = 218. They all fit in a byte and differ from one
// another, so a mix-up in their order would give another key.
const std::array<std::uint8_t, 32> kKey = [] {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i)
    key[i] = static_cast<std::uint8_t>(7 * i + 1);
  return key;
}();

Bytes bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

// A store whose blobs come back with their first byte changed, as a faulty plugin might.
class AlteringStore final : public store::Store {
 public:
  // Stored unaltered, so the id is the one that belongs to the original bytes.
  store::StoreTask<store::BlobId> put(std::span<const std::uint8_t> bytes) override {
    return inner_->put(bytes);
  }
  store::StoreTask<std::optional<Bytes>> get(store::BlobId id) override {
    auto getting = inner_->get(std::move(id));
    auto got = co_await std::move(getting);
    // Errors, missing blobs and empty blobs pass as they are. Flipping one bit always changes the
    // byte and keeps the length, so just the digest can reveal it.
    if (got && *got && !(*got)->empty()) (**got)[0] ^= 1;
    co_return got;
  }
  store::StoreTask<void> delete_blob(store::BlobId id) override { return inner_->delete_blob(id); }
  store::StoreTask<store::BlobIdStream> list_open() override { return inner_->list_open(); }
  // Roots are passed on unaltered; they have no digest to be checked against.
  store::StoreTask<std::optional<Bytes>> get_root(std::string name) override {
    return inner_->get_root(std::move(name));
  }
  store::StoreTask<void> cas_root(std::string name, std::optional<Bytes> expected,
                                  Bytes value) override {
    return inner_->cas_root(std::move(name), std::move(expected), std::move(value));
  }
  store::StoreTask<void> delete_root(std::string name) override {
    return inner_->delete_root(std::move(name));
  }
  store::StoreTask<std::vector<std::string>> list_roots(std::string prefix) override {
    return inner_->list_roots(std::move(prefix));
  }

 private:
  std::shared_ptr<store::MemoryStore> inner_ = std::make_shared<store::MemoryStore>();
};

TEST(StoreSegmentSource, ChecksEveryBlobAgainstItsId) {
  auto honest = std::make_shared<store::MemoryStore>();
  auto altering = std::make_shared<AlteringStore>();
  const Bytes segment = bytes_of("segment bytes");
  const store::BlobId id = run(honest->put(segment)).value();
  // Equal bytes get equal ids in both stores, so one id serves for both halves of the test.
  ASSERT_EQ(run(altering->put(segment)).value(), id);
  ASSERT_TRUE(run(honest->cas_root("db:x", std::nullopt, bytes_of("root"))));

  auto source = store_segment_source(honest);
  EXPECT_EQ(fetched(run(source->fetch_segment(id))), Fetched(segment));
  // The id of the empty content, which was never put. A missing blob is a success without a value,
  // not an error.
  EXPECT_EQ(fetched(run(source->fetch_segment(store::blob_id_of({})))), Fetched(std::nullopt));
  EXPECT_EQ(run(source->fetch_root("db:x")), Fetched(bytes_of("root")));
  EXPECT_EQ(run(source->fetch_root("db:y")), Fetched(std::nullopt));

  const Fetched altered = fetched(run(store_segment_source(altering)->fetch_segment(id)));
  ASSERT_FALSE(altered);
  EXPECT_EQ(altered.error().message(),
            "blob content did not match digest " + std::string(id.text()));
}

TEST(CachedSegmentSource, KeepsSegmentsAndPassesRootsThrough) {
  ScratchStore scratch;
  auto inner = std::make_shared<CountingSource>();
  const Bytes segment = bytes_of("a segment");
  const store::BlobId id = inner->add(segment);
  inner->roots["db:x"] = bytes_of("root 1");
  // Sets a total capacity of 1048576 and a memory part of 65536, both far larger than the segment,
  // so nothing needs to be evicted.
  auto configured =
      with_segment_cache(PeerConfig{}, inner, {scratch.cache_dir(), 1 << 20, 1 << 16});
  ASSERT_TRUE(configured) << configured.error().text;
  const SharedSegmentSource source = configured->segment_source;
  // Refers to the counters owned by the configured cache, so `configured` must stay alive while
  // they are read.
  const auto& stats = *configured->segment_cache->stats;

  // The first round misses in memory and asks the inner source; the second is answered from
  // memory. That gives one inner call, one miss and one hit.
  for (int round = 0; round < 2; ++round)
    EXPECT_EQ(fetched(run(source->fetch_segment(id))), Fetched(segment));
  EXPECT_EQ(inner->segment_calls.load(), 1);
  EXPECT_EQ(stats.source_fetches.load(), 1u);
  EXPECT_EQ(stats.memory_hits.load(), 1u);
  EXPECT_EQ(stats.memory_misses.load(), 1u);

  // Roots change as the transactor publishes: every fetch asks the inner source.
  EXPECT_EQ(run(source->fetch_root("db:x")), Fetched(bytes_of("root 1")));
  inner->roots["db:x"] = bytes_of("root 2");
  EXPECT_EQ(run(source->fetch_root("db:x")), Fetched(bytes_of("root 2")));
  EXPECT_EQ(inner->root_calls.load(), 2);

  inner->failure = store::StoreError::backend_failed("kv", "down");
  // A segment not fetched before, so the request has to reach the inner source, which now fails.
  // Its error must come back unchanged.
  const Fetched failed = fetched(run(source->fetch_segment(inner->add(bytes_of("other")))));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), *inner->failure);
}

// Invalid settings must be refused without side effects: no hold on the inner source and no claim
// on the cache directory.
TEST(WithSegmentCache, RefusedSettingsLeaveNothingOpen) {
  ScratchStore scratch;
  auto inner = std::make_shared<CountingSource>();
  struct Case {
    std::uint64_t capacity;
    std::uint64_t memory;
    const char* text;
  };
  const Case cases[] = {
      {0, 0, "cache capacity must be non-zero"},
      {100, 200, "memory cache exceeds total capacity"},
  };
  for (const auto& c : cases) {
    auto configured =
        with_segment_cache(PeerConfig{}, inner, {scratch.cache_dir(), c.capacity, c.memory});
    ASSERT_FALSE(configured) << c.text;
    EXPECT_EQ(configured.error().text, c.text);
  }
  // One owner is left, so neither refused call kept a reference to the inner source.
  EXPECT_EQ(inner.use_count(), 1);
  // The directory is free: a cache opens there at once, and again once that one is released.
  for (int round = 0; round < 2; ++round) {
    // A memory size of 0 is valid as long as the total capacity is not.
    auto configured = with_segment_cache(PeerConfig{}, inner, {scratch.cache_dir(), 1 << 20, 0});
    ASSERT_TRUE(configured) << configured.error().text;
    // Setting a plain source replaces the caching one and drops the cache handle. The second round
    // can open the same directory only if this released it.
    PeerConfig plain = with_segment_source(std::move(*configured), inner);
    EXPECT_EQ(plain.segment_source, inner);
    EXPECT_FALSE(plain.segment_cache);
  }
}

// An encrypted blob passes three hurdles: its stored bytes must match the id, its epoch must be in
// the key ring, and its content must authenticate. Each refused case below breaks one of them or
// lacks the header altogether.
TEST(DecryptingSegmentSource, OpensEncryptedBlobsAndRefusesTheRest) {
  auto inner = std::make_shared<CountingSource>();
  const Bytes plain = bytes_of("plain segment");
  const Bytes sealed = testing::write_encrypted_blob(kKey, 3, plain);
  Bytes tampered = sealed;
  tampered[tampered.size() - 20] ^= 1;
  const store::BlobId good = inner->add(sealed);
  // Written with the same key but marked epoch 4. It is refused because the ring is searched by
  // epoch, not by trying keys.
  const store::BlobId other_epoch = inner->add(testing::write_encrypted_blob(kKey, 4, plain));
  const store::BlobId unencrypted = inner->add(plain);
  // Added under the id of its altered bytes, so the digest matches and authentication has to catch
  // the change.
  const store::BlobId altered = inner->add(tampered);
  const store::BlobId misfiled = store::blob_id_of(bytes_of("something else"));
  // A blob that would decrypt, filed under the id of other content. It must be refused by the
  // digest check, which covers the encrypted bytes and not the plain ones.
  inner->blobs[misfiled] = sealed;
  inner->roots["keys:x"] = bytes_of("in the clear");

  // Holds epoch 3 alone, the epoch `sealed` was written with.
  auto ring = std::make_shared<StorageKeyRing>();
  (*ring)[3] = db::protect::make_class_key(kKey).value();
  auto source = decrypting_segment_source(ring, inner);
  EXPECT_EQ(fetched(run(source->fetch_segment(good))), Fetched(plain));
  EXPECT_EQ(fetched(run(source->fetch_segment(store::blob_id_of({})))), Fetched(std::nullopt));
  // Roots are not decrypted, so plain bytes are returned where a plain segment would be refused.
  EXPECT_EQ(run(source->fetch_root("keys:x")), Fetched(bytes_of("in the clear")));

  struct Case {
    store::BlobId id;
    std::string text;
  };
  const Case cases[] = {
      {other_epoch, "encrypted blob requires unavailable storage-key epoch 4"},
      {unencrypted, "encrypted blob failed: invalid encrypted blob header"},
      {altered, "encrypted blob failed: authentication failed"},
      {misfiled, "blob content did not match digest " + std::string(misfiled.text())},
  };
  for (const auto& c : cases) {
    const Fetched failed = fetched(run(source->fetch_segment(c.id)));
    ASSERT_FALSE(failed) << c.text;
    EXPECT_EQ(failed.error().message(), c.text);
  }
}

}  // namespace
}  // namespace tavoro::peer
