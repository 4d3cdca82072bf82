#include "tavoro/db/persistent_map.hpp"

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace tavoro::db {
namespace {

using Map = PersistentMap<std::string>;
using Model = std::map<std::string, std::string>;

// Keys drawn from a space small enough that inserts replace and erases hit, with shared
// prefixes, the empty key, and the bytes 0x00 and 0xff that a signed comparison would misorder.
std::string random_key(std::mt19937_64& rng, std::uint32_t space) {
  std::uint32_t n = static_cast<std::uint32_t>(rng() % space);
  std::string key;
  for (std::uint32_t i = 0; i < n % 5; ++i)
    key.push_back(static_cast<char>(0xff));
  key += std::to_string(n);
  if (n % 7 == 0) key.push_back('\0');
  return n == 0 ? std::string() : key;
}

std::vector<std::pair<std::string, std::string>> contents(const Map& map) {
  std::vector<std::pair<std::string, std::string>> out;
  for (Map::Cursor c = map.begin(); c.valid(); c.next())
    out.emplace_back(c.key(), c.value());
  return out;
}

void expect_matches(const Map& map, const Model& model, std::mt19937_64& rng, std::uint32_t space) {
  ASSERT_EQ(map.size(), model.size());
  ASSERT_EQ(contents(map),
            (std::vector<std::pair<std::string, std::string>>(model.begin(), model.end())));
  for (int probe = 0; probe < 200; ++probe) {
    std::string key = random_key(rng, space) + (probe % 3 == 0 ? "~" : "");
    const std::string* found = map.find(key);
    auto it = model.find(key);
    ASSERT_EQ(found != nullptr, it != model.end()) << key;
    if (found != nullptr) {
      EXPECT_EQ(*found, it->second);
    }
    Map::Cursor c = map.lower_bound(key);
    auto lb = model.lower_bound(key);
    ASSERT_EQ(c.valid(), lb != model.end()) << key;
    if (c.valid()) {
      EXPECT_EQ(c.key(), lb->first);
    }
  }
}

// Random inserts and erases against std::map, keeping every tenth version: no later change may
// alter an old version, and each stays a correct map on its own.
TEST(PersistentMap, MatchesModelAndOldVersionsNeverChange) {
  std::mt19937_64 rng(7);
  constexpr std::uint32_t kSpace = 12000;
  Map map;
  Model model;
  std::vector<std::pair<Map, Model>> versions;
  for (int step = 0; step < 40000; ++step) {
    std::string key = random_key(rng, kSpace);
    // Grow first, then shrink, so the tree both deepens and collapses.
    bool insert = step < 25000 ? rng() % 4 != 0 : rng() % 4 == 0;
    if (insert) {
      std::string value = std::to_string(step);
      EXPECT_EQ(map.insert(key, value), !model.contains(key));
      model[key] = value;
    } else {
      EXPECT_EQ(map.erase(key), model.erase(key) == 1);
    }
    if (step % 4000 == 0) versions.emplace_back(map, model);
  }
  versions.emplace_back(map, model);
  for (const auto& [old_map, old_model] : versions)
    expect_matches(old_map, old_model, rng, kSpace);
}

TEST(PersistentMap, BulkLoadMatchesModelAndAcceptsUpdates) {
  std::mt19937_64 rng(11);
  for (std::size_t n : {0u, 1u, 31u, 32u, 33u, 1025u, 4097u, 70000u}) {
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < n; ++i)
      keys.push_back(std::to_string(1000000 + i * 2));
    Map map = Map::from_sorted(
        n, [&](std::size_t i) -> std::string_view { return keys[i]; },
        [&](std::size_t i) { return keys[i]; });
    Model model;
    for (const std::string& k : keys)
      model[k] = k;
    expect_matches(map, model, rng, 10);
    // Updates after a bulk load go through the same splits and merges.
    Map before = map;
    for (std::size_t i = 0; i < n; i += 3) {
      map.erase(keys[i]);
      model.erase(keys[i]);
      std::string odd = std::to_string(1000000 + i * 2 + 1);
      map.insert(odd, odd);
      model[odd] = odd;
    }
    expect_matches(map, model, rng, 10);
    EXPECT_EQ(before.size(), n);
  }
}

TEST(PersistentMap, CursorKeepsItsVersionWhileTheMapChanges) {
  Map map;
  for (int i = 0; i < 5000; ++i)
    map.insert(std::to_string(10000 + i), std::to_string(i));
  Map::Cursor c = map.lower_bound("12000");
  for (int i = 0; i < 5000; ++i)
    map.erase(std::to_string(10000 + i));
  EXPECT_TRUE(map.empty());
  int seen = 0;
  for (; c.valid(); c.next()) {
    EXPECT_EQ(c.key(), std::to_string(12000 + seen));
    ++seen;
  }
  EXPECT_EQ(seen, 3000);
}

// Readers walk a shared version on their own threads while the writer keeps updating its handle
// (taking apart the nodes only it holds): the readers must see their version unchanged.
TEST(PersistentMap, ReadersOnOtherThreadsKeepTheirVersion) {
  Map map;
  for (int i = 0; i < 3000; ++i)
    map.insert(std::to_string(100000 + i), std::to_string(i));
  const Map shared = map;
  std::vector<std::thread> readers;
  std::vector<int> bad(4, 0);
  for (std::size_t r = 0; r < bad.size(); ++r) {
    readers.emplace_back([&shared, &bad, r] {
      for (int round = 0; round < 20; ++round) {
        int i = 0;
        for (Map::Cursor c = shared.begin(); c.valid(); c.next(), ++i) {
          if (c.key() != std::to_string(100000 + i) || c.value() != std::to_string(i)) ++bad[r];
        }
        if (i != 3000) ++bad[r];
      }
    });
  }
  for (int i = 0; i < 20000; ++i) {
    map.insert(std::to_string(100000 + i % 6000), "new");
    if (i % 3 == 0) map.erase(std::to_string(100000 + (i * 7) % 6000));
  }
  for (std::thread& t : readers)
    t.join();
  EXPECT_EQ(bad, std::vector<int>(4, 0));
}

TEST(PersistentMap, PrefixScanStopsAtTheEndOfThePrefix) {
  Map map;
  for (std::string k : {"a", "ab", "ab\x00", "abc", "ab\xff", "ac", "b"}) {
    map.insert(std::string_view(k.data(), k.size()), k);
  }
  map.insert(std::string("ab\0", 3), "nul");
  std::vector<std::string> got;
  map.for_each_prefix("ab", [&](std::string_view k, const std::string&) { got.emplace_back(k); });
  EXPECT_EQ(got, (std::vector<std::string>{"ab", std::string("ab\0", 3), "abc", "ab\xff"}));
  EXPECT_FALSE(map.lower_bound("c").valid());
  EXPECT_EQ(map.lower_bound("").key(), "a");
}

}  // namespace
}  // namespace tavoro::db
