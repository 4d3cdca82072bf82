/*
 * Runs the shared conformance checks against the in-memory store, then covers what is particular
 * to it: unrestricted root names, no modification times, and copies that act on one common state.
 */
#include <gtest/gtest.h>

#include "store_conformance.hpp"
#include "tavoro/store/memory_store.hpp"

namespace tavoro::store {
namespace {

using testing::await;
using testing::await_ok;
using testing::bytes_of;

TEST(MemoryStore, PassesTheStoreConformanceChecks) {
  // Passes a factory and not a store, so the checks can create a new, empty store whenever they
  // need one.
  testing::check_store_conformance([] { return std::make_shared<MemoryStore>(); });
}

TEST(MemoryStore, AcceptsAnyRootNameAndKnowsNoModificationTimes) {
  MemoryStore store;
  for (const char* name : {"", "a/b", "x.lock", ".."}) {
    EXPECT_TRUE(await(store.cas_root(name, std::nullopt, bytes_of("v"))).has_value()) << name;
  }
  auto id = await(store.put(bytes_of("b")));
  EXPECT_EQ(await_ok(store.modified_at(*id)), std::nullopt);
}

TEST(MemoryStore, ListingIsASnapshotAndCopiesShareTheState) {
  MemoryStore store;
  auto first = await(store.put(bytes_of("first")));
  auto stream = await(store.list_open());
  MemoryStore copy = store;
  // Writing through the copy after the stream was opened tests both properties: the stream must
  // still yield one item, and the original must see the new blob. The last check proves that the
  // write reached the shared state.
  auto later = await(copy.put(bytes_of("later")));
  auto items = testing::drain_stream(*stream);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0], *first);
  EXPECT_EQ(await_ok(store.contains(*later)), true);
}

}  // namespace
}  // namespace tavoro::store
