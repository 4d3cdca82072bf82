/*
 * Exercises the database value by applying small logs of datoms and comparing views, statistics,
 * lookups and debug text with expected results. Applying datoms or choosing a view returns another
 * value, so a test can go on using the earlier one. Indexes and statistics are built when first
 * asked for, and values may share one build. The tests detect that sharing by comparing the
 * addresses of the statistics that planner_stats returns, not their contents.
 */
#include "tavoro/db/db.hpp"

#include <map>
#include <random>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "tavoro/db/bootstrap.hpp"
#include "tavoro/db/db_indexes.hpp"
#include "view_model.hpp"

namespace tavoro::db {
namespace {

using core::Datom;
using core::DatomValue;
using core::IndexKind;

EntityId tx(std::uint64_t t) {
  return EntityId::tx_entity(t);
}
Datom add(EntityId e, EntityId a, DatomValue v, std::uint64_t t) {
  return {e, a, v, tx(t), true};
}
Datom retract(EntityId e, EntityId a, DatomValue v, std::uint64_t t) {
  return {e, a, v, tx(t), false};
}

// A database whose interner knows the keywords that schema datoms name.
struct Fixture {
  core::KeywordInterner interner;
  Db db;

  Fixture() {
    for (const char* k : {"db.type/long", "db.type/string", "db.type/ref", "db.unique/identity",
                          "db.cardinality/many"}) {
      core::intern_keyword(interner, core::parse_keyword(k));
    }
    // Interning comes first so that the snapshot is given an interner that already holds these
    // names.
    db = install_schema_snapshot(empty_db(Schema{}), core::Idents{}, interner);
  }
  // The lookup result is dereferenced unchecked, so text must already be interned, as the
  // constructor does for the names used in these tests.
  DatomValue kw(const char* text) const {
    return DatomValue::keyword(*core::keyword_id(interner, core::parse_keyword(text)));
  }
  // The datoms that make entity `attr` an attribute of type `type`.
  std::vector<Datom> define(EntityId attr, const char* type, std::uint64_t t) const {
    return {add(attr, kDbValueType, kw(type), t)};
  }
};

TEST(Db, EmptyDatabaseAndSchemaSnapshot) {
  Db db = empty_db(Schema{});
  // An empty Schema argument still yields the built-in attributes.
  EXPECT_EQ(db.schema.attrs.size(), 44u);
  EXPECT_EQ(db.next_user_sequence, 1000u);
  EXPECT_EQ(db.basis_t, 0u);
  EXPECT_TRUE(db.complete_history);
  EXPECT_TRUE(db.idents->by_keyword.empty());
  EXPECT_EQ(db_stats(db), DbStats{});
  Db installed = install_schema_snapshot(db, core::Idents{}, core::KeywordInterner{});
  EXPECT_EQ(installed.idents->by_keyword.size(), 44u);
  // Installing the snapshot must leave the value it started from unchanged.
  EXPECT_TRUE(db.idents->by_keyword.empty());
}

TEST(Db, UserSequenceFollowsUserPartitionEntitiesOnly) {
  Db db = empty_db(Schema{});
  // Only the entity position counts, and only in the user partition: 2000 gives 2001, while 3000
  // and tx 5000 lie in other partitions and 9000 is merely a ref value. Sequence 5 is below the
  // starting 1000 and changes nothing.
  Db next = apply_datoms(
      db, 1,
      std::vector<Datom>{add(user(5), EntityId{100}, DatomValue::long_value(1), 1),
                         add(user(2000), EntityId{100}, DatomValue::long_value(1), 1),
                         add(EntityId{3000}, EntityId{100}, DatomValue::ref(user(9000)), 1),
                         add(tx(5000), EntityId{100}, DatomValue::long_value(1), 1)});
  EXPECT_EQ(next.next_user_sequence, 2001u);
  Db snapshot = db_from_datoms(7, 1200, Schema{}, core::Idents{}, core::KeywordInterner{},
                               {add(user(3), EntityId{100}, DatomValue::long_value(1), 1)});
  // The given 1200 stands, because the only user entity has sequence 3.
  EXPECT_EQ(snapshot.next_user_sequence, 1200u);
  EXPECT_FALSE(snapshot.complete_history);
  EXPECT_EQ(snapshot.basis_t, 7u);
}

// Runs added one by one through a reused buffer make the value the whole list makes at once: the
// sequence and the instants follow every run, and the log keeps its texts after the buffer moves
// on.
TEST(Db, SnapshotBuilderInRunsMatchesOneList) {
  const std::vector<Datom> all = {add(user(3), EntityId{100}, DatomValue::str("first run"), 1),
                                  add(tx(1), kDbTxInstant, DatomValue::instant(100), 1),
                                  add(user(1500), EntityId{100}, DatomValue::str("second run"), 2),
                                  add(tx(2), kDbTxInstant, DatomValue::instant(200), 2)};
  // The starting sequence 1200 lies between the two user entities, 3 and 1500, so only the second
  // run raises it, to 1501.
  SnapshotBuilder builder(2, 1200, Schema{}, core::Idents{}, core::KeywordInterner{});
  std::vector<Datom> buffer;
  for (std::size_t at = 0; at < all.size(); at += 2) {
    buffer.assign(all.begin() + static_cast<std::ptrdiff_t>(at),
                  all.begin() + static_cast<std::ptrdiff_t>(at + 2));
    builder.add(buffer);
    // Assigning the same number of datoms reuses the buffer's storage, so a log that still pointed
    // into the buffer would show these values in the final comparison.
    buffer.assign(2, add(user(9), EntityId{100}, DatomValue::str("overwritten"), 9));
  }
  const Db built = std::move(builder).finish(false);
  const Db whole = db_from_datoms(2, 1200, Schema{}, core::Idents{}, core::KeywordInterner{}, all);
  EXPECT_EQ(built.next_user_sequence, 1501u);
  EXPECT_EQ(built.next_user_sequence, whole.next_user_sequence);
  EXPECT_EQ(built.instants.instant_of(1), std::optional<std::int64_t>(100));
  EXPECT_EQ(built.instants.instant_of(2), std::optional<std::int64_t>(200));
  EXPECT_FALSE(built.complete_history);
  std::vector<Datom> recorded;
  for (const auto& d : built.recorded)
    recorded.push_back(*d);
  EXPECT_EQ(recorded, all);
}

TEST(Db, TransactionInstantIsFoundOrAppended) {
  Db db = empty_db(Schema{});
  DatomValue at_500 = DatomValue::instant(500);
  // Here instant is what t = 3 must map to afterwards, and recorded is the log's length, one more
  // than the input when an instant datom had to be appended.
  struct Case {
    const char* name;
    std::vector<Datom> datoms;
    std::int64_t instant;
    std::size_t recorded;
  };
  // A transaction large enough to be scanned in ranges side by side, its instant asserted in the
  // first range, retracted in the last and asserted again after that.
  std::vector<Datom> large = {add(tx(3), kDbTxInstant, at_500, 3)};
  // Sequence 5000 occurs once, far from both ends, so the last check of this test fails if the
  // maximum found in a middle range is lost. The other datoms cycle through 1000 entities.
  for (std::uint64_t i = 0; i < 200000; ++i)
    large.push_back(
        add(user(i == 70000 ? 5000 : i % 1000), EntityId{100}, DatomValue::long_value(1), 3));
  // Order decides the result: the retraction cancels 500 and the later assertion sets 700.
  // Combining the ranges out of order could lose the 700 or bring back the 500.
  large.push_back(retract(tx(3), kDbTxInstant, at_500, 3));
  large.push_back(add(tx(3), kDbTxInstant, DatomValue::instant(700), 3));
  // The fallback instant passed in is 100. It is used when no assertion on tx(3) survives:
  // retracting 500 cancels the assertion of 500, retracting 9 does not, and an instant on tx(4)
  // does not count for t = 3.
  std::vector<Case> cases = {
      {"no datoms", {}, 100, 1},
      {"no instant datom", {add(user(1), EntityId{100}, DatomValue::long_value(1), 3)}, 100, 2},
      {"asserted", {add(tx(3), kDbTxInstant, at_500, 3)}, 500, 1},
      {"asserted then retracted",
       {add(tx(3), kDbTxInstant, at_500, 3), retract(tx(3), kDbTxInstant, at_500, 3)},
       100,
       3},
      {"other retraction ignored",
       {add(tx(3), kDbTxInstant, at_500, 3),
        retract(tx(3), kDbTxInstant, DatomValue::instant(9), 3)},
       500,
       2},
      {"on another entity", {add(tx(4), kDbTxInstant, at_500, 3)}, 100, 2},
      {"large", large, 700, large.size()},
  };
  for (const Case& c : cases) {
    Db next = apply_tx_report(db, 3, 100, c.datoms);
    EXPECT_EQ(next.basis_t, 3u) << c.name;
    EXPECT_EQ(next.instants.instant_of(3), c.instant) << c.name;
    ASSERT_EQ(next.recorded.size(), c.recorded) << c.name;
    // The log outgrows the input only when the instant was appended; that datom must come last and
    // carry the fallback instant.
    if (c.recorded > c.datoms.size()) {
      EXPECT_EQ(*next.recorded[c.recorded - 1],
                (Datom{tx(3), kDbTxInstant, DatomValue::instant(100), tx(3), true}))
          << c.name;
    }
  }
  EXPECT_EQ(apply_tx_report(db, 3, 100, large).next_user_sequence, user(5000).sequence() + 1);
}

TEST(Db, InstantViews) {
  Db db = empty_db(Schema{});
  db = apply_tx_report(db, 1, 100, {});
  db = apply_tx_report(
      db, 2, 200, std::vector<Datom>{add(user(1), EntityId{100}, DatomValue::long_value(1), 2)});
  db = apply_tx_report(
      db, 3, 200, std::vector<Datom>{add(user(2), EntityId{100}, DatomValue::long_value(2), 3)});
  db = apply_tx_report(
      db, 4, 300, std::vector<Datom>{add(user(3), EntityId{100}, DatomValue::long_value(3), 4)});
  // Transactions 2 and 3 share instant 200, and the later one must win, or a view as of 200 would
  // miss the second entity.
  EXPECT_EQ(db.instants.t_at_or_before(200), 3u);
  EXPECT_EQ(db.instants.t_at_or_before(250), 3u);
  EXPECT_EQ(db.instants.t_at_or_before(99), std::nullopt);

  Db at_200 = as_of_instant(db, 200);
  EXPECT_EQ(at_200.view, (View{ViewKind::AsOf, 3}));
  EXPECT_EQ(entity_attribute_values(at_200, user(2), EntityId{100}).size(), 1u);
  EXPECT_EQ(entity_attribute_values(at_200, user(3), EntityId{100}).size(), 0u);
  // An instant before the first transaction becomes t = 0, which precedes them all, instead of
  // failing.
  EXPECT_EQ(as_of_instant(db, 50).view, (View{ViewKind::AsOf, 0}));

  Db since_early = since_instant(db, 50);
  EXPECT_EQ(since_early.view, (View{ViewKind::Since, 0}));
  // Nothing is at or before instant 50, so the view is Since(0), which hides nothing here and must
  // reuse the current build.
  EXPECT_EQ(&planner_stats(since_early), &planner_stats(db));
  EXPECT_EQ(db_stats(since_instant(db, 200)).datoms, 2u);  // t 4: an entity datom and an instant
}

TEST(Db, WithViewSharesIndexesOnlyAcrossEqualEffectiveViews) {
  Db db = empty_db(Schema{});
  for (std::uint64_t t = 1; t <= 9; ++t) {
    db = apply_tx_report(
        db, t, static_cast<std::int64_t>(t * 10),
        std::vector<Datom>{add(user(t), EntityId{100}, DatomValue::long_value(1), t)});
  }
  Db late = as_of(db, 9);
  EXPECT_EQ(late.view, (View{ViewKind::AsOf, 9}));
  // The basis is 9, so as of 9 hides nothing: the view field records the request, but the build is
  // the current one.
  EXPECT_EQ(&planner_stats(late), &planner_stats(db));
  EXPECT_EQ(db_stats(late), db_stats(db));

  Db eight = as_of(db, 8);
  EXPECT_NE(&planner_stats(eight), &planner_stats(db));
  // Starting from eight instead of db shows that a new view replaces the old one and does not
  // carry over its build.
  Db five = as_of(eight, 5);
  EXPECT_EQ(five.view, (View{ViewKind::AsOf, 5}));
  EXPECT_EQ(db_stats(five).datoms, 10u);  // five entity datoms and five instants
  EXPECT_EQ(&planner_stats(as_of(eight, 8)), &planner_stats(eight));

  Db hist = history(db);
  EXPECT_EQ(&planner_stats(history(hist)), &planner_stats(hist));
  // No datom was retracted here, so history shows the same datoms as the current view, yet it must
  // have a build of its own.
  EXPECT_NE(&planner_stats(hist), &planner_stats(db));
}

// Since(0) shares the current value's indexes; whichever of them builds first must build the
// current view, or datoms of basis 0 would vanish from both.
TEST(Db, SinceZeroBuildsTheCurrentIndexes) {
  // The datom belongs to t = 0, which a filter keeping only t above 0 would drop.
  Db db = db_from_datoms(0, 0, Schema{}, core::Idents{}, core::KeywordInterner{},
                         {add(user(1), EntityId{100}, DatomValue::long_value(1), 0)});
  Db since_zero = since(db, 0);
  // since_zero must be asked before db, so that its request triggers the build that db then
  // shares.
  EXPECT_EQ(db_stats(since_zero).datoms, 1u);
  EXPECT_EQ(db_stats(db).datoms, 1u);
  EXPECT_EQ(&planner_stats(db), &planner_stats(since_zero));
}

TEST(Db, SchemaDatomsOutsidePartitionZeroKeepTheGeneration) {
  Fixture f;
  Db next = apply_datoms(f.db, 1, f.define(user(1), "db.type/long", 1));
  EXPECT_EQ(next.schema_generation, 0u);
  ASSERT_TRUE(next.schema.attrs.contains(user(1)));
  EXPECT_EQ(next.schema.attrs.at(user(1)).value_type, ValueType::Long);
  // Id 200 lies in partition 0, so defining it raises the generation. It starts again from f.db,
  // so the earlier definition plays no part in the count.
  Db builtin = apply_datoms(f.db, 1, f.define(EntityId{200}, "db.type/long", 1));
  EXPECT_EQ(builtin.schema_generation, 1u);
}

// An attribute outside partition 0 created unique and used in one transaction, applied to a
// value whose indexes are built: its datom must be in AVET and resolvable as a lookup ref.
TEST(Db, SchemaChangeOutsidePartitionZeroStillIndexesByValue) {
  Fixture f;
  EntityId attr = user(1);
  Db db = apply_datoms(
      f.db, 1, std::vector<Datom>{add(user(9), EntityId{100}, DatomValue::long_value(1), 1)});
  // Asking for statistics forces the build on the old value. Without it the next value would have
  // no built indexes to start from, and the case under test would not arise.
  ASSERT_EQ(db_stats(db).datoms, 1u);
  std::vector<Datom> tx2 = f.define(attr, "db.type/string", 2);
  tx2.push_back(add(attr, kDbUnique, f.kw("db.unique/identity"), 2));
  tx2.push_back(add(user(7), attr, DatomValue::str("alice"), 2));
  Db next = apply_datoms(db, 2, tx2);
  // The generation stays at 0 although the schema changed, so an unchanged generation does not
  // prove that the indexing rules are unchanged.
  EXPECT_EQ(next.schema_generation, 0u);
  EXPECT_EQ(resolve_lookup_ref(next, attr, DatomValue::str("alice")), user(7));
  // The one entry is the string datom of user(7); neither attribute 100 nor the definition datoms
  // are indexed by value.
  EXPECT_EQ(db_indexes(next).of(IndexKind::Avet).size(), 1u);
}

TEST(Db, LookupRefs) {
  Fixture f;
  EntityId indexed = user(1), plain = user(2);
  std::vector<Datom> tx1 = f.define(indexed, "db.type/string", 1);
  tx1.push_back(add(indexed, kDbUnique, f.kw("db.unique/identity"), 1));
  for (Datom d : f.define(plain, "db.type/string", 1))
    tx1.push_back(d);
  Db db = apply_datoms(f.db, 1, tx1);
  // Entity 20 gets "x" before entity 11 does, so finding 11 below shows that the scan follows
  // entity order and not log order.
  db = apply_datoms(db, 2,
                    std::vector<Datom>{add(user(30), indexed, DatomValue::str("b"), 2),
                                       add(user(20), plain, DatomValue::str("x"), 2),
                                       add(user(10), plain, DatomValue::str("y"), 2),
                                       add(user(11), plain, DatomValue::str("x"), 2)});
  EXPECT_EQ(resolve_lookup_ref(db, indexed, DatomValue::str("b")), user(30));
  // The first AVET entry at or after the prefix belongs to another value, or to nothing.
  EXPECT_EQ(resolve_lookup_ref(db, indexed, DatomValue::str("a")), std::nullopt);
  EXPECT_EQ(resolve_lookup_ref(db, indexed, DatomValue::str("c")), std::nullopt);
  // Not indexed: a scan in entity order, the smallest matching entity first.
  EXPECT_EQ(resolve_lookup_ref(db, plain, DatomValue::str("x")), user(11));
  // A value of another type than the attribute's, or an attribute the schema does not know, finds
  // nothing and raises no error.
  EXPECT_EQ(resolve_lookup_ref(db, plain, DatomValue::long_value(1)), std::nullopt);
  EXPECT_EQ(resolve_lookup_ref(db, EntityId{999}, DatomValue::str("x")), std::nullopt);
}

TEST(Db, RetractionOfAnAbsentDatomShowsOnlyInHistory) {
  Db db = empty_db(Schema{});
  // Nothing is there to remove, but the retraction is recorded all the same, which is why history
  // counts one datom and the current view none.
  db = apply_datoms(
      db, 1, std::vector<Datom>{retract(user(1), EntityId{100}, DatomValue::long_value(1), 1)});
  EXPECT_EQ(db_stats(db).datoms, 0u);
  EXPECT_EQ(db_stats(history(db)).datoms, 1u);
}

TEST(Db, DebugRenderingNamesFieldsAndUnbuiltLazies) {
  Db db = empty_db(Schema{});
  std::string text;
  debug_db(db, text);
  EXPECT_TRUE(text.starts_with("Db { basis_t: 0, next_user_sequence: 1000, schema: Schema {"));
  for (const char* part : {", recorded: [0 datoms], idents: ", ", view: Current, ",
                           ", instants: TxInstants { by_t: {}, by_instant: {} }",
                           ", indexes: uninitialised, stats: uninitialised"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part;
  }
  EXPECT_TRUE(text.ends_with(", complete_history: true }"));

  // The second instant is negative and earlier than the first, so by_t and by_instant must print
  // in opposite orders, and the sign must survive the key encoding. As of 1, only the first
  // transaction's instant datom is visible: it is in three indexes but not in VAET, as its value
  // is not a ref.
  db = as_of(apply_tx_report(apply_tx_report(db, 1, 100, {}), 2, -50, {}), 1);
  (void)db_stats(db);
  // The statistics request above built the lazy parts, so they now print their contents. Emptying
  // the string keeps the searches below from matching the first rendering.
  text.clear();
  debug_db(db, text);
  for (const char* part :
       {"view: AsOf(1)", "TxInstants { by_t: {1: 100, 2: -50}, by_instant: {-50: 2, 100: 1} }",
        "indexes: IndexSet { eavt: 1, aevt: 1, avet: 1, vaet: 0 }",
        "stats: PlannerStats { per_attr: {50: AttrStats { count: 1, "}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  }
}

TEST(Db, ConcurrentReadersShareOneBuild) {
  Db db = empty_db(Schema{});
  std::vector<Datom> datoms;
  for (std::uint64_t i = 0; i < 2000; ++i) {
    datoms.push_back(add(user(i), EntityId{100}, DatomValue::long_value(1), 1));
  }
  // Nothing reads the new value before the threads start, so they compete for its first build.
  db = apply_datoms(db, 1, datoms);
  std::vector<const PlannerStats*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // Each thread writes its own element of a vector sized beforehand, so the writes need no lock,
    // and the joins below make them visible to the checks.
    threads.emplace_back([&, i] { seen[i] = &planner_stats(db); });
  }
  for (std::thread& t : threads)
    t.join();
  for (const PlannerStats* s : seen)
    EXPECT_EQ(s, seen[0]);
  // apply_datoms, unlike apply_tx_report, appends no instant datom, so the total is exactly the
  // 2000 given.
  EXPECT_EQ(seen[0]->total_datoms, 2000u);
}

}  // namespace
}  // namespace tavoro::db
