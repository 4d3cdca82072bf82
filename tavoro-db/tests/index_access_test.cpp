// Ranges, seeks and directories against a walk over the whole index.
#include "tavoro/db/index_access.hpp"

#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "tavoro/db/db_indexes.hpp"
#include "view_model.hpp"

namespace tavoro::db {
namespace {

using core::Datom;
using core::DatomValue;
using core::IndexKind;

const EntityId kLong = user(1);  // indexed
const EntityId kRef = user(2);
const EntityId kText = user(3);  // indexed

Schema test_schema() {
  Schema schema;
  auto add = [&](EntityId id, core::ValueType type, bool indexed) {
    core::Attribute a;
    a.id = id;
    a.value_type = type;
    a.indexed = indexed;
    a.cardinality = core::Cardinality::Many;
    schema.attrs[id] = a;
  };
  add(kLong, core::ValueType::Long, true);
  add(kRef, core::ValueType::Ref, false);
  add(kText, core::ValueType::Str, true);
  return schema;
}

DatomValue value_of(EntityId a, std::uint64_t pick) {
  if (a == kLong) return DatomValue::long_value(static_cast<std::int64_t>(pick) - 3);
  if (a == kRef) return DatomValue::ref(user(100 + pick));
  return DatomValue::str(std::string(pick, 's'));
}

// Entities 100-139 of one partition (the directory's dense array) and a few far apart (its
// sorted array), several values per attribute.
Db random_db(std::mt19937_64& rng) {
  std::vector<Datom> datoms;
  const EntityId attrs[] = {kLong, kRef, kText};
  for (int i = 0; i < 600; ++i) {
    EntityId e = rng() % 10 == 0 ? EntityId{(std::uint64_t{5} << 42) | (rng() % 4) << 30}
                                 : user(100 + rng() % 40);
    EntityId a = attrs[rng() % 3];
    datoms.push_back({e, a, value_of(a, rng() % 6), EntityId::tx_entity(1), true});
  }
  return db_from_datoms(1, 0, test_schema(), {}, {}, std::move(datoms));
}

// The datoms of index `kind` whose leading components match `prefix`, by walking all of it.
std::vector<Datom> brute(const Db& db, IndexKind kind, const IndexProbe& prefix) {
  std::vector<Datom> out;
  for (IndexCursor c = db_indexes(db).of(kind).begin(); c.valid(); c.next()) {
    if (probe_cmp(kind, c.entry(), prefix) == 0) out.push_back(*c.value());
  }
  return out;
}

std::vector<Datom> walk(EntryRange range) {
  std::vector<Datom> out;
  for (; range.valid(); range.next())
    out.push_back(range.entry().datom());
  return out;
}

// The entity's entries (or, with `referring`, the VAET entries referring to it) from its first
// run and the runs that follow it leaf by leaf.
std::vector<Datom> chained_runs(const IndexReader& reader, EntityId e, bool referring = false) {
  std::vector<Datom> out;
  for (EntityRun run = referring ? reader.value_run(e) : reader.entity_run(e); !run.head.empty();
       run = referring ? reader.next_value_run(e, run) : reader.next_run(e, run)) {
    for (const IndexEntry& x : run.head)
      out.push_back(x.datom());
  }
  return out;
}

TEST(IndexAccess, RangesAndDirectoriesMatchAWalkOfTheIndex) {
  std::mt19937_64 rng(4);
  for (int round = 0; round < 5; ++round) {
    Db db = random_db(rng);
    IndexReader reader(db);
    for (int probe = 0; probe < 60; ++probe) {
      EntityId e = probe % 7 == 0 ? user(999) : user(100 + rng() % 40);
      EntityId a = std::vector<EntityId>{kLong, kRef, kText}[rng() % 3];
      ValueKey v(value_of(a, rng() % 6));
      EXPECT_EQ(walk(entity_entries(db, e)), brute(db, IndexKind::Eavt, {e, {}, {}}));
      EntityRun run = reader.entity_run(e);
      std::vector<Datom> head;
      for (const IndexEntry& x : run.head)
        head.push_back(x.datom());
      std::vector<Datom> all = walk(entity_entries(db, e));
      EXPECT_EQ(head, run.may_continue ? std::vector<Datom>(all.begin(), all.begin() + head.size())
                                       : all);
      EXPECT_EQ(chained_runs(reader, e), all);
      EXPECT_EQ(walk(scan_entries(db, IndexKind::Eavt, {e, a, {}})),
                brute(db, IndexKind::Eavt, {e, a, {}}));
      for (IndexKind kind : {IndexKind::Aevt, IndexKind::Avet}) {
        EXPECT_EQ(walk(attribute_entries(db, kind, a)), brute(db, kind, {{}, a, {}}));
      }
      EXPECT_EQ(walk(scan_entries(db, IndexKind::Avet, {{}, a, v})),
                brute(db, IndexKind::Avet, {{}, a, v}));
      EXPECT_EQ(walk(scan_entries(db, IndexKind::Vaet, {e, a, ValueKey(DatomValue::ref(e))})),
                brute(db, IndexKind::Vaet, {e, a, ValueKey(DatomValue::ref(e))}));
    }
    for (std::uint64_t e : {std::uint64_t{5} << 42, (std::uint64_t{5} << 42) | (1u << 30)}) {
      std::vector<Datom> all = brute(db, IndexKind::Eavt, {EntityId{e}, {}, {}});
      EXPECT_EQ(walk(entity_entries(db, EntityId{e})), all);
      // Outside the busiest partition the reader looks the id up out of line.
      EntityRun run = reader.entity_run(EntityId{e});
      ASSERT_LE(run.head.size(), all.size());
      for (std::size_t i = 0; i < run.head.size(); ++i)
        EXPECT_EQ(run.head[i].datom(), all[i]);
      if (!run.may_continue) {
        EXPECT_EQ(run.head.size(), all.size());
      }
      EXPECT_EQ(chained_runs(reader, EntityId{e}), all);
    }
  }
}

// An entity whose entries fill whole leaves is followed through each of them, and its
// neighbours' runs stop where their entries do.
TEST(IndexAccess, ChainedRunsCrossSeveralLeaves) {
  std::vector<Datom> datoms;
  auto add = [&](EntityId e, int values) {
    for (int i = 0; i < values; ++i)
      datoms.push_back({e, kLong, DatomValue::long_value(i), EntityId::tx_entity(1), true});
  };
  add(user(99), 3);
  add(user(100), 200);
  add(user(101), 3);
  Db db = db_from_datoms(1, 0, test_schema(), {}, {}, std::move(datoms));
  IndexReader reader(db);
  for (std::uint64_t seq : {99, 100, 101, 102}) {
    EXPECT_EQ(chained_runs(reader, user(seq)), brute(db, IndexKind::Eavt, {user(seq), {}, {}}));
  }
  EXPECT_EQ(chained_runs(reader, user(100)).size(), 200u);
}

// The VAET entries referring to an entity, as the directory finds them in their first leaf:
// all of them when the run may not continue, else a prefix of them, and all of them once the
// runs that follow are chained. One entity is referred to by enough datoms to fill several
// leaves; its neighbours' runs stop where their entries do.
TEST(IndexAccess, ValueRunsHoldTheReferringEntries) {
  std::mt19937_64 rng(11);
  std::vector<Db> dbs;
  dbs.push_back(random_db(rng));
  std::vector<Datom> datoms;
  auto refer = [&](std::uint64_t to, int count) {
    for (int i = 0; i < count; ++i)
      datoms.push_back(
          {user(300 + i), kRef, DatomValue::ref(user(to)), EntityId::tx_entity(1), true});
  };
  refer(100, 3);
  refer(101, 200);
  refer(102, 3);
  dbs.push_back(db_from_datoms(1, 0, test_schema(), {}, {}, std::move(datoms)));
  for (const Db& db : dbs) {
    IndexReader reader(db);
    for (std::uint64_t seq = 99; seq < 107; ++seq) {
      SCOPED_TRACE(testing::Message() << "value " << seq);
      const std::vector<Datom> all =
          brute(db, IndexKind::Vaet, {{}, {}, ValueKey(DatomValue::ref(user(seq)))});
      const EntityRun run = reader.value_run(user(seq));
      std::vector<Datom> head;
      for (const IndexEntry& x : run.head)
        head.push_back(x.datom());
      ASSERT_LE(head.size(), all.size());
      EXPECT_EQ(head, std::vector<Datom>(all.begin(), all.begin() + head.size()));
      if (!run.may_continue) {
        EXPECT_EQ(head.size(), all.size());
      }
      EXPECT_EQ(chained_runs(reader, user(seq), true), all);
    }
  }
  EXPECT_TRUE(IndexReader(dbs.back()).value_run(user(101)).may_continue);
}

// A merge over one attribute's AEVT run: seeking to ascending entities, by probe or by entity
// alone, yields exactly the entities' entries, in order, from one range. Gaps between targets
// reach from neighbours in one leaf to jumps over several leaves.
TEST(IndexAccess, SeekWalksSortedLookupsThroughOneRange) {
  for (std::uint64_t max_gap : {3, 30, 100}) {
    for (bool by_entity : {false, true}) {
      SCOPED_TRACE(testing::Message() << "max gap " << max_gap << ", by entity " << by_entity);
      std::mt19937_64 rng(8 + max_gap);
      Db db = random_db(rng);
      EntryRange range = attribute_entries(db, IndexKind::Aevt, kRef);
      std::vector<EntityId> targets;
      for (std::uint64_t seq = 100 + rng() % 3; seq < 140; seq += 1 + rng() % max_gap)
        targets.push_back(user(seq));
      for (std::uint64_t far = rng() % 4; far < 4; far += 2)
        targets.push_back(EntityId{(std::uint64_t{5} << 42) | far << 30});
      std::vector<Datom> got, want;
      for (EntityId e : targets) {
        IndexProbe target{e, kRef, {}};
        if (by_entity)
          range.seek_entity(e);
        else
          range.seek(target);
        for (; range.valid() && range.entry().e() == e; range.next())
          got.push_back(range.entry().datom());
        for (const Datom& d : brute(db, IndexKind::Aevt, target))
          want.push_back(d);
      }
      EXPECT_EQ(got, want);
      EXPECT_FALSE(got.empty());
    }
  }
}

}  // namespace
}  // namespace tavoro::db
