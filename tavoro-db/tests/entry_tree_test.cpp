#include "tavoro/db/entry_tree.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../tavoro-core/tests/random_datom_values.hpp"
#include "tavoro/db/index_set.hpp"
#include "view_model.hpp"

namespace tavoro::db {
namespace {

using core::Datom;
using core::EntityId;
using core::IndexKind;

// Random datoms over small id and value domains, so that equal components, shared prefixes and
// every variant boundary come up often. Held in a deque: entries point at the datoms' values.
std::deque<Datom> random_datoms(std::uint64_t seed, int n) {
  core::test_support::RandomDatomValues values(seed);
  std::deque<Datom> out;
  for (int i = 0; i < n; ++i) {
    EntityId e{values.pick(3) == 0 ? values.word() : values.pick(5)};
    EntityId a{values.pick(4)};
    // The tail keeps 63 bits of tx, as index keys do.
    EntityId tx{values.word() >> 1};
    out.push_back(Datom{e, a, values.next(), tx, values.pick(2) == 0});
  }
  return out;
}

std::vector<std::string> keys_of(const EntryTree& tree) {
  std::vector<std::string> keys;
  for (EntryTree::Cursor c = tree.begin(); c.valid(); c.next())
    keys.push_back(index_key_of(tree.kind(), tree.full(), c.entry().datom()));
  return keys;
}

// An entry gives back its datom's tx and flag around the width where a tx stops fitting in the
// entry's own word, and its tail orders as the key's tail does.
TEST(EntryTree, EntriesKeepTxOfEveryWidth) {
  const std::uint64_t txs[] = {0,
                               1,
                               (std::uint64_t{1} << 58) - 1,
                               std::uint64_t{1} << 58,
                               (std::uint64_t{1} << 58) + 1,
                               (std::uint64_t{1} << 63) - 1};
  std::vector<IndexEntry> entries;
  for (std::uint64_t tx : txs) {
    for (bool added : {false, true}) {
      Datom d{EntityId{7}, EntityId{3}, core::DatomValue::long_value(-5), EntityId{tx}, added};
      IndexEntry entry(d);
      EXPECT_EQ(entry.datom(), d) << tx;
      EXPECT_EQ(entry.kind(), core::DatomKind::Long);
      entries.push_back(entry);
    }
  }
  EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end(),
                             [](const auto& x, const auto& y) { return x.tail() < y.tail(); }));
  EXPECT_EQ(IndexEntry(Datom{EntityId{7}, EntityId{3}, core::DatomValue::long_value(-5),
                             EntityId{(std::uint64_t{1} << 63) - 1}, true})
                .tail(),
            entries.back().tail());
}

// The order of entries is the byte order of the encoded keys, whether the tree is built from
// sorted entries or by inserting one at a time (splitting nodes on the way), and entries compare
// equal exactly when their keys are equal.
TEST(EntryTree, OrderIsTheByteOrderOfIndexKeys) {
  for (std::uint64_t seed = 1; seed <= 12; ++seed) {
    std::deque<Datom> datoms = random_datoms(seed, 700);
    for (IndexKind kind : kKinds) {
      for (bool full : {false, true}) {
        SCOPED_TRACE(testing::Message()
                     << "seed " << seed << " kind " << int(kind) << " full " << full);
        std::map<std::string, const Datom*> model;
        EntryTree inserted(kind, full);
        std::vector<IndexEntry> entries;
        for (const Datom& d : datoms) {
          model.insert_or_assign(index_key_of(kind, full, d), &d);
          inserted.insert(IndexEntry(d));
          entries.emplace_back(d);
        }
        std::vector<std::string> expected;
        for (const auto& [key, d] : model)
          expected.push_back(key);
        EXPECT_EQ(keys_of(inserted), expected);

        std::stable_sort(entries.begin(), entries.end(), [&](const auto& x, const auto& y) {
          return entry_cmp(kind, x, y, full) < 0;
        });
        std::vector<IndexEntry> unique;
        for (const IndexEntry& x : entries) {
          if (!unique.empty() && entry_cmp(kind, unique.back(), x, full) == 0) {
            ASSERT_EQ(index_key_of(kind, full, unique.back().datom()),
                      index_key_of(kind, full, x.datom()));
            unique.back() = x;
          } else {
            unique.push_back(x);
          }
        }
        EntryTree built = EntryTree::from_sorted(kind, full, unique);
        EXPECT_EQ(keys_of(built), expected);
        EXPECT_EQ(built.size(), expected.size());
      }
    }
  }
}

// Inserts and erases against a model, keeping every version: each old version still shows what
// it held, and seeks from any position land where a search from the start would.
TEST(EntryTree, VersionsSurviveUpdatesAndSeeksMatchSearches) {
  std::deque<Datom> datoms = random_datoms(99, 3000);
  std::mt19937_64 rng(3);
  EntryTree tree(IndexKind::Eavt, true);
  std::map<std::string, const Datom*> model;
  std::vector<std::pair<EntryTree, std::vector<std::string>>> versions;
  for (int step = 0; step < 4000; ++step) {
    const Datom& d = datoms[rng() % (step < 2000 ? datoms.size() : 400)];
    std::string key = index_key_of(IndexKind::Eavt, true, d);
    if (rng() % 3 == 0) {
      EXPECT_EQ(tree.erase(IndexEntry(d)), model.erase(key) == 1);
    } else {
      EXPECT_EQ(tree.insert(IndexEntry(d)), model.insert_or_assign(key, &d).second);
    }
    ASSERT_EQ(tree.size(), model.size());
    if (step % 250 == 0) {
      std::vector<std::string> keys;
      for (const auto& [k, v] : model)
        keys.push_back(k);
      versions.emplace_back(tree, std::move(keys));
    }
  }
  for (const auto& [version, keys] : versions)
    EXPECT_EQ(keys_of(version), keys);

  std::vector<IndexEntry> all;
  for (EntryTree::Cursor c = tree.begin(); c.valid(); c.next())
    all.push_back(c.entry());
  for (int round = 0; round < 200; ++round) {
    std::size_t from = rng() % all.size();
    EntryTree::Cursor c = tree.lower_bound(
        [&](const IndexEntry& x) { return entry_cmp(IndexKind::Eavt, x, all[from], true) < 0; });
    std::size_t target = from + rng() % (all.size() - from + 1);
    auto below = [&](const IndexEntry& x) {
      return target == all.size() || entry_cmp(IndexKind::Eavt, x, all[target], true) < 0;
    };
    c.seek(below);
    if (target == all.size()) {
      EXPECT_FALSE(c.valid());
    } else {
      ASSERT_TRUE(c.valid());
      EXPECT_TRUE(entry_cmp(IndexKind::Eavt, c.entry(), all[target], true) == 0);
    }
  }
}

// A built tree's leaves live in one block: a version updated from it, and a cursor over it, keep
// their contents after the built handle is gone, and whichever goes last frees the block.
TEST(EntryTree, BuiltVersionsOutliveTheirBuild) {
  std::deque<Datom> datoms = random_datoms(17, 2000);
  std::map<std::string, IndexEntry> sorted;
  for (const Datom& d : datoms)
    sorted.emplace(index_key_of(IndexKind::Eavt, true, d), IndexEntry(d));
  std::vector<IndexEntry> entries;
  std::vector<std::string> keys;
  for (const auto& [key, entry] : sorted) {
    keys.push_back(key);
    entries.push_back(entry);
  }
  auto built = std::make_unique<EntryTree>(
      EntryTree::from_sorted(IndexKind::Eavt, true, std::span(entries).subspan(1)));
  EntryTree changed = *built;
  ASSERT_TRUE(changed.insert(entries[0]));
  ASSERT_TRUE(changed.erase(entries[entries.size() / 2]));
  EntryTree::Cursor cursor = built->begin();
  built.reset();

  std::vector<std::string> want = keys;
  want.erase(want.begin() + static_cast<std::ptrdiff_t>(entries.size() / 2));
  EXPECT_EQ(keys_of(changed), want);
  std::vector<std::string> walked;
  for (; cursor.valid(); cursor.next())
    walked.push_back(index_key_of(IndexKind::Eavt, true, cursor.entry().datom()));
  EXPECT_EQ(walked, std::vector<std::string>(keys.begin() + 1, keys.end()));
}

}  // namespace
}  // namespace tavoro::db
