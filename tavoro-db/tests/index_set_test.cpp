/*
 * Checks index building, upkeep after each transaction, planner statistics and cursor keys against
 * slower, simpler answers. Most tests generate a log as a vector of transactions, flatten it with
 * record for build_index_set, and give the same log to model_view; expected_index turns the datoms
 * shown there into the contents each index should have. Both sides receive attrs_of, so they
 * follow the same indexing rules. The random engines have fixed seeds, so a failure repeats when
 * the same build is run again.
 */
#include "tavoro/db/index_set.hpp"

#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tavoro/db/planner_stats.hpp"
#include "view_model.hpp"

namespace tavoro::db {
namespace {

using core::Datom;
using core::DatomValue;
using core::EntityId;
using core::IndexKind;

// The four ids must stay consecutive from 100, because the tests draw attributes as 100 + rng() %
// 4.
constexpr std::uint64_t kLongIndexed = 100;  // AVET
constexpr std::uint64_t kRef = 101;
constexpr std::uint64_t kNoHistory = 102;
// Reached only through those draws, as 100 + 3.
constexpr std::uint64_t kUnknown = 103;  // not in the schema at all

// kRef and kUnknown both get the default with no flag raised, so nothing here tells the indexes
// that kRef holds refs.
AttrIndexing attrs_of(EntityId a) {
  if (a.value == kLongIndexed) return {.avet = true};
  if (a.value == kNoHistory) return {.no_history = true};
  return {};
}

// A random transaction log over few entities and values, so that datoms are asserted,
// retracted (also when absent) and asserted again; several values per (e, a) make
// cardinality-many attributes.
std::vector<std::vector<Datom>> random_log(std::mt19937_64& rng, int txs) {
  std::vector<std::vector<Datom>> log;
  // Numbering starts at 1, so transaction t sits at log[t - 1] and 0 is free to mean a time before
  // the log.
  for (int t = 1; t <= txs; ++t) {
    std::vector<Datom> tx;
    // Zero to five datoms, so empty transactions occur too.
    int n = static_cast<int>(rng() % 6);
    for (int i = 0; i < n; ++i) {
      // Four entities, four attributes and three values allow only 48 different facts, which is
      // why they repeat so often.
      EntityId e{(std::uint64_t{2} << 42) | (rng() % 4)};
      std::uint64_t a = 100 + rng() % 4;
      std::uint64_t pick = rng() % 3;
      // Refs use the same numbering as the entities above, so they point at entities of the log. A
      // pick of 0 gives the empty string for kNoHistory.
      DatomValue v = a == kRef         ? DatomValue::ref(EntityId{(std::uint64_t{2} << 42) | pick})
                     : a == kNoHistory ? DatomValue::str(std::string(pick, 'x'))
                                       : DatomValue::long_value(static_cast<std::int64_t>(pick));
      tx.push_back(Datom{e, EntityId{a}, v, EntityId::tx_entity(t), rng() % 3 != 0});
    }
    log.push_back(std::move(tx));
  }
  return log;
}

// Log order must be kept: two datoms of one transaction can share entity, attribute and value, and
// then only their position tells which came last.
RecordedDatoms record(const std::vector<std::vector<Datom>>& log) {
  RecordedDatoms recorded;
  for (const auto& tx : log) {
    for (const Datom& d : tx)
      recorded.push_back(std::make_shared<const Datom>(d));
  }
  return recorded;
}

TEST(IndexSet, EveryViewMatchesTheModelOfItsDefinition) {
  std::mt19937_64 rng(5);
  for (int round = 0; round < 30; ++round) {
    auto log = random_log(rng, 12);
    RecordedDatoms recorded = record(log);
    std::vector<View> views = {{ViewKind::Current, 0}, {ViewKind::History, 0}};
    // 0 lies before the first transaction and 12 is the last one, so both ends of the log are
    // tried.
    for (std::uint64_t t : {0, 1, 4, 7, 12}) {
      views.push_back({ViewKind::AsOf, t});
      views.push_back({ViewKind::Since, t});
    }
    for (const View& view : views) {
      IndexSet set = build_index_set(recorded, view, attrs_of);
      std::vector<Datom> shown = model_view(log, view, attrs_of);
      for (IndexKind kind : kKinds) {
        ASSERT_EQ(actual_index(set, kind),
                  expected_index(shown, kind, view.kind == ViewKind::History, attrs_of))
            << "round " << round << " kind " << static_cast<int>(kind) << " view "
            << static_cast<int>(view.kind) << "(" << view.t << ")";
      }
    }
  }
}

TEST(IndexSet, UpkeepAfterEveryTransactionEqualsAFullRebuild) {
  std::mt19937_64 rng(9);
  auto log = random_log(rng, 300);
  RecordedDatoms recorded;
  // Nothing is recorded yet, so upkeep starts from an empty set.
  IndexSet kept = build_index_set(recorded, {}, attrs_of);
  std::vector<IndexSet> versions;
  for (const auto& tx : log) {
    std::vector<SharedDatom> shared;
    for (const Datom& d : tx)
      shared.push_back(std::make_shared<const Datom>(d));
    for (const SharedDatom& d : shared)
      recorded.push_back(d);
    // Saved before upkeep runs, so versions[i] holds exactly the first i transactions and
    // versions[0] is empty.
    versions.push_back(kept);
    upkeep_index_set(kept, shared, attrs_of);
    IndexSet rebuilt = build_index_set(recorded, {}, attrs_of);
    for (IndexKind kind : kKinds) {
      ASSERT_EQ(actual_index(kept, kind), actual_index(rebuilt, kind));
    }
  }
  // Upkeep of later transactions left the earlier versions alone.
  std::vector<std::vector<Datom>> prefix;
  // Checks nine versions, 0, 37 and so on up to 296, once all 300 transactions have been applied.
  for (std::size_t i = 0; i < versions.size(); i += 37) {
    prefix.assign(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(i));
    std::vector<Datom> shown = model_view(prefix, {}, attrs_of);
    ASSERT_EQ(actual_index(versions[i], IndexKind::Eavt),
              expected_index(shown, IndexKind::Eavt, false, attrs_of));
  }
}

TEST(IndexSet, ReassertedDatomKeepsOneEntryInCurrentAndThreeInHistory) {
  EntityId e{(std::uint64_t{2} << 42) | 1};
  auto datom = [&](std::uint64_t t, bool added) {
    return Datom{e, EntityId{kLongIndexed}, DatomValue::long_value(7), EntityId::tx_entity(t),
                 added};
  };
  // One fact is asserted, retracted and asserted again in transactions 1, 2 and 3.
  RecordedDatoms recorded = record({{datom(1, true)}, {datom(2, false)}, {datom(3, true)}});
  IndexSet current = build_index_set(recorded, {}, attrs_of);
  ASSERT_EQ(current.of(IndexKind::Eavt).size(), 1u);
  // The surviving entry carries the last assertion, not the first.
  EXPECT_EQ(current.of(IndexKind::Eavt).begin().value()->tx, EntityId::tx_entity(3));
  EXPECT_EQ(build_index_set(recorded, {ViewKind::Since, 2}, attrs_of).of(IndexKind::Eavt).size(),
            1u);
  // As of transaction 2 the retraction is the latest word, so nothing is shown.
  EXPECT_EQ(build_index_set(recorded, {ViewKind::AsOf, 2}, attrs_of).of(IndexKind::Eavt).size(),
            0u);
  IndexSet history = build_index_set(recorded, {ViewKind::History, 0}, attrs_of);
  EXPECT_EQ(history.of(IndexKind::Eavt).size(), 3u);
  EXPECT_EQ(history.of(IndexKind::Avet).size(), 3u);
  // The value is a long, and VAET holds refs only.
  EXPECT_EQ(history.of(IndexKind::Vaet).size(), 0u);
}

// A log long enough that the build reads and sorts it in ranges side by side, of few entities
// with hundreds of entries each: a range must not split an entity's entries. The views drop
// datoms in every range.
TEST(IndexSet, BuildInRangesMatchesTheModel) {
  std::mt19937_64 rng(3);
  std::vector<std::vector<Datom>> log;
  for (int t = 1; t <= 40; ++t) {
    std::vector<Datom> tx;
    // 40 transactions of 4000 datoms make 160000, or about 530 for each of the 300 entities.
    for (int i = 0; i < 4000; ++i) {
      EntityId e = user(rng() % 300);
      std::uint64_t a = 100 + rng() % 4;
      DatomValue v = a == kRef ? DatomValue::ref(user(rng() % 50))
                               : DatomValue::long_value(static_cast<std::int64_t>(rng() % 3));
      tx.push_back(Datom{e, EntityId{a}, v, EntityId::tx_entity(t), rng() % 5 != 0});
    }
    log.push_back(std::move(tx));
  }
  RecordedDatoms recorded = record(log);
  // AsOf 30 leaves out the last ten transactions, a quarter of the log.
  for (View view : {View{ViewKind::AsOf, 30}, View{ViewKind::History, 0}}) {
    IndexSet set = build_index_set(recorded, view, attrs_of);
    std::vector<Datom> shown = model_view(log, view, attrs_of);
    for (IndexKind kind : kKinds) {
      ASSERT_EQ(actual_index(set, kind),
                expected_index(shown, kind, view.kind == ViewKind::History, attrs_of))
          << "kind " << static_cast<int>(kind) << " view " << static_cast<int>(view.kind);
    }
  }
}

// The value-ordered indexes and the distinct-value counts over values of every width and variant:
// the AVET attribute and the ref attribute draw from each case's values (refs among the values
// of both make VAET order by attribute within a value).
TEST(IndexSet, ValueOrderOfValuesOfEveryKind) {
  using Draw = DatomValue (*)(std::mt19937_64&);
  // The lambdas must stay without captures, or they would not convert to the function pointer type
  // Draw.
  const std::pair<const char*, Draw> cases[] = {
      {"strings",
       [](std::mt19937_64& rng) {
         // One letter repeated 0 to 39 times: many strings are prefixes of one another and differ
         // in length alone.
         return DatomValue::str(std::string(rng() % 40, static_cast<char>('a' + rng() % 3)));
       }},
      {"longs far apart",
       [](std::mt19937_64& rng) {
         // The shift keeps the sign, so results run from full 64-bit numbers down to 0 or -1 when
         // shifted by 63.
         return DatomValue::long_value(static_cast<std::int64_t>(rng()) >> (rng() % 64));
       }},
      {"refs into three partitions",
       [](std::mt19937_64& rng) {
         std::uint64_t partition = rng() % 3;
         return DatomValue::ref(EntityId{(partition << 42) | (rng() % 50)});
       }},
      {"every variant",
       [](std::mt19937_64& rng) {
         // The small ranges overlap on purpose: long 1, instant 1 and boolean true can meet under
         // one attribute, and the order must keep the variants apart.
         switch (rng() % 5) {
           case 0:
             return DatomValue::long_value(static_cast<std::int64_t>(rng() % 7) - 3);
           case 1:
             return DatomValue::boolean(rng() % 2 == 0);
           case 2:
             return DatomValue::str(std::string(rng() % 3, 'q'));
           case 3:
             return DatomValue::instant(static_cast<std::int64_t>(rng() % 5));
           default:
             return DatomValue::ref(user(rng() % 6));
         }
       }},
  };
  std::mt19937_64 rng(11);
  for (const auto& [name, draw] : cases) {
    std::vector<std::vector<Datom>> log;
    for (int t = 1; t <= 60; ++t) {
      std::vector<Datom> tx;
      for (int i = 0; i < 20; ++i) {
        EntityId e = user(rng() % 30);
        EntityId a{rng() % 2 == 0 ? kLongIndexed : kRef};
        tx.push_back(Datom{e, a, draw(rng), EntityId::tx_entity(t), rng() % 4 != 0});
      }
      log.push_back(std::move(tx));
    }
    RecordedDatoms recorded = record(log);
    for (View view : {View{}, View{ViewKind::History, 0}}) {
      bool full = view.kind == ViewKind::History;
      IndexSet set = build_index_set(recorded, view, attrs_of);
      std::vector<Datom> shown = model_view(log, view, attrs_of);
      for (IndexKind kind : kKinds) {
        ASSERT_EQ(actual_index(set, kind), expected_index(shown, kind, full, attrs_of))
            << name << " kind " << static_cast<int>(kind) << " history " << full;
      }
      // The counts below are compared for the current view only.
      if (full) continue;
      std::map<std::uint64_t, std::set<DatomValue>> values;
      for (const Datom& d : shown)
        values[d.a.value].insert(d.v);
      PlannerStats stats = compute_planner_stats(set, [](EntityId) { return false; });
      for (const auto& [a, distinct] : values)
        EXPECT_EQ(stats.per_attr[a].distinct_values, distinct.size()) << name << " attribute " << a;
    }
  }
}

// Cursors over values of every variant, word-sized ones among referenced ones, started anywhere:
// each key is the key of the cursor's datom, whether asked before or after the datom, again, or
// of a copy of the cursor.
TEST(IndexSet, CursorKeysAreTheKeysOfTheirDatoms) {
  const double inf = std::numeric_limits<double>::infinity();
  // Includes neighbours that are easy to confuse, such as -0.0 and 0.0, and awkward contents: NaN,
  // a string with a zero byte and empty bytes.
  const DatomValue values[] = {
      DatomValue::boolean(false),
      DatomValue::boolean(true),
      DatomValue::long_value(std::numeric_limits<std::int64_t>::min()),
      DatomValue::long_value(-1),
      DatomValue::long_value(0),
      DatomValue::long_value(std::numeric_limits<std::int64_t>::max()),
      DatomValue::double_value(-inf),
      DatomValue::double_value(-0.0),
      DatomValue::double_value(0.0),
      DatomValue::double_value(std::numeric_limits<double>::quiet_NaN()),
      DatomValue::double_value(2.5),
      DatomValue::instant(-5),
      DatomValue::instant(1700000000000),
      DatomValue::uuid({7, 9}),
      DatomValue::keyword(3),
      DatomValue::str(std::string_view("a\0b", 3)),
      DatomValue::bytes(""),
      DatomValue::ref(user(1)),
      DatomValue::ref(EntityId{5}),
  };
  std::vector<std::vector<Datom>> log(8);
  for (std::uint64_t i = 0; i < 400; ++i) {
    EntityId a{i % 2 == 0 ? kLongIndexed : kRef};
    // Steps of 7 through 19 values reach every one of them. As 40 and 19 share no factor, no
    // entity meets the same row twice within 400 datoms, and every eleventh datom is a retraction.
    log[i % 8].push_back(Datom{user(i % 40), a, values[(i * 7) % std::size(values)],
                               EntityId::tx_entity(1 + i % 8), i % 11 != 0});
  }
  RecordedDatoms recorded = record(log);
  for (View view : {View{}, View{ViewKind::History, 0}}) {
    const bool full = view.kind == ViewKind::History;
    IndexSet set = build_index_set(recorded, view, attrs_of);
    for (IndexKind kind : kKinds) {
      const IndexMap& map = set.of(kind);
      std::vector<std::string> keys;
      for (IndexCursor c = map.begin(); c.valid(); c.next()) {
        // The key is asked for before the datom here and once more after it; both answers must
        // agree.
        keys.emplace_back(c.key());
        ASSERT_EQ(keys.back(), index_key_of(kind, full, *c.value())) << "entry " << keys.size();
        ASSERT_EQ(c.key(), keys.back());
      }
      ASSERT_EQ(keys.size(), map.size());
      for (std::size_t from = 0; from < keys.size(); from += 7) {
        IndexCursor c = map.lower_bound(keys[from]);
        for (std::size_t i = from; i < keys.size(); ++i, c.next()) {
          ASSERT_TRUE(c.valid());
          // On every third entry the datom is read first, and its result dropped, to try the other
          // order of calls.
          if (i % 3 == 0) (void)c.value();
          ASSERT_EQ(c.key(), keys[i]) << "from " << from << " entry " << i;
          // A copy is made once per walk, 40 entries in, and not on the last entry, because the
          // check needs keys[i + 1].
          if (i != from + 40 || i + 1 == keys.size()) continue;
          IndexCursor copy = c;
          EXPECT_EQ(copy.key(), keys[i]);
          // Moving the copy must not move c; the next turn of the loop would find c at the wrong
          // key.
          copy.next();
          EXPECT_EQ(copy.key(), keys[i + 1]);
        }
        ASSERT_FALSE(c.valid());
      }
    }
  }
}

}  // namespace
}  // namespace tavoro::db
