// The database value against the brute-force view model, over random transaction logs with a
// schema change in the middle.
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "db_internal.hpp"
#include "tavoro/db/bootstrap.hpp"
#include "tavoro/db/db.hpp"
#include "tavoro/db/db_indexes.hpp"
#include "view_model.hpp"

namespace tavoro::db {
namespace {

using core::Datom;
using core::DatomValue;
using core::IndexKind;

const EntityId kLong = user(1);  // made indexed half way
const EntityId kRefs = user(2);  // cardinality many refs
const EntityId kText = user(3);  // made no-history half way

struct Log {
  core::KeywordInterner interner;
  std::vector<std::vector<Datom>> txs;  // txs[i] is transaction t = i + 1
};

// A datom of transaction t about one of `entities` entities, with one of `values` values of its
// attribute; one in `retracted` is a retraction.
Datom random_datom(std::mt19937_64& rng, std::uint64_t entities, std::uint64_t values,
                   std::uint64_t t, std::uint64_t retracted) {
  EntityId e = user(100 + rng() % entities);
  std::uint64_t pick = rng() % values;
  std::uint64_t which = rng() % 3;
  EntityId a = which == 0 ? kLong : which == 1 ? kRefs : kText;
  DatomValue v = which == 0 ? DatomValue::long_value(static_cast<std::int64_t>(pick))
                 : which == 1
                     ? DatomValue::ref(user(100 + pick))
                     // The empty text and texts that are prefixes of one another,
                     // then short distinct ones.
                     : DatomValue::str(pick < 3 ? std::string(pick, 's') : std::to_string(pick));
  return {e, a, v, EntityId::tx_entity(t), rng() % retracted != 0};
}

Log random_log(std::mt19937_64& rng, std::uint64_t count) {
  Log log;
  auto kw = [&](const char* k) {
    return DatomValue::keyword(core::intern_keyword(log.interner, core::parse_keyword(k)));
  };
  auto tx = [](std::uint64_t t) { return EntityId::tx_entity(t); };
  log.txs.push_back({{kLong, kDbValueType, kw("db.type/long"), tx(1), true},
                     {kRefs, kDbValueType, kw("db.type/ref"), tx(1), true},
                     {kRefs, kDbCardinality, kw("db.cardinality/many"), tx(1), true},
                     {kText, kDbValueType, kw("db.type/string"), tx(1), true}});
  for (std::uint64_t t = 2; t <= count; ++t) {
    std::vector<Datom> datoms;
    if (t == count / 2) {
      datoms.push_back({kLong, kDbIndex, DatomValue::boolean(true), tx(t), true});
      datoms.push_back({kText, kDbNoHistory, DatomValue::boolean(true), tx(t), true});
    }
    for (std::uint64_t n = rng() % 5; n > 0; --n)
      datoms.push_back(random_datom(rng, 5, 3, t, 3));
    log.txs.push_back(std::move(datoms));
  }
  return log;
}

// The model's statistics: counts of the view's datoms under the view's EAVT keys.
PlannerStats model_stats(const Entries& eavt) {
  PlannerStats stats;
  std::set<std::uint64_t> entities;
  std::map<std::uint64_t, std::set<std::uint64_t>> attr_entities;
  std::map<std::uint64_t, std::set<DatomValue>> attr_values;
  for (const auto& [key, d] : eavt) {
    ++stats.total_datoms;
    ++stats.per_attr[d.a.value].count;
    entities.insert(d.e.value);
    attr_entities[d.a.value].insert(d.e.value);
    attr_values[d.a.value].insert(d.v);
  }
  stats.entity_count = entities.size();
  for (auto& [a, s] : stats.per_attr) {
    s.distinct_entities = attr_entities[a].size();
    s.distinct_values = attr_values[a].size();
  }
  return stats;
}

TEST(DbModel, IndexesAndStatsMatchTheModelInEveryView) {
  std::mt19937_64 rng(21);
  for (int round = 0; round < 8; ++round) {
    Log log = random_log(rng, 40);
    Db db = install_schema_snapshot(empty_db(Schema{}), core::Idents{}, log.interner);
    for (std::uint64_t t = 1; t <= log.txs.size(); ++t) {
      // Built indexes on the old value let the new one carry them forward; they must equal a
      // full rebuild of the new value's log.
      (void)db_indexes(db);
      db = apply_tx_report(db, t, static_cast<std::int64_t>(t), log.txs[t - 1]);
      IndexSet rebuilt = build_index_set(db.recorded, {}, schema_indexing(db.schema));
      for (IndexKind kind : kKinds) {
        ASSERT_EQ(actual_index(db_indexes(db), kind), actual_index(rebuilt, kind))
            << "round " << round << " t " << t;
      }
    }
    // The model reads the recorded log (instant datoms included) with the final schema.
    std::vector<std::vector<Datom>> recorded(1);
    for (const SharedDatom& d : db.recorded)
      recorded[0].push_back(*d);
    AttrIndexingFn attrs = schema_indexing(db.schema);
    std::vector<Db> views = {db, history(db)};
    for (std::uint64_t t : {0, 1, 10, 20, 39, 40, 41}) {
      views.push_back(as_of(db, t));
      views.push_back(since(db, t));
    }
    for (const Db& view : views) {
      bool history_view = view.view.kind == ViewKind::History;
      std::vector<Datom> shown = model_view(recorded, view.view, attrs);
      for (IndexKind kind : kKinds) {
        ASSERT_EQ(actual_index(db_indexes(view), kind),
                  expected_index(shown, kind, history_view, attrs));
      }
      EXPECT_EQ(planner_stats(view),
                model_stats(expected_index(shown, IndexKind::Eavt, history_view, attrs)));
    }
  }
}

// One transaction large enough that its log, its indexes and their statistics are built in
// ranges side by side.
TEST(DbModel, LargeTransactionMatchesTheModel) {
  std::mt19937_64 rng(5);
  Log log = random_log(rng, 2);
  log.txs[0].push_back({kLong, kDbIndex, DatomValue::boolean(true), EntityId::tx_entity(1), true});
  for (int i = 0; i < 200000; ++i)
    log.txs[1].push_back(random_datom(rng, 40000, 3000, 2, 8));
  Db db = install_schema_snapshot(empty_db(Schema{}), core::Idents{}, log.interner);
  for (std::uint64_t t = 1; t <= log.txs.size(); ++t)
    db = apply_tx_report(db, t, static_cast<std::int64_t>(t), log.txs[t - 1]);
  std::vector<std::vector<Datom>> recorded(1);
  for (const SharedDatom& d : db.recorded)
    recorded[0].push_back(*d);
  ASSERT_EQ(recorded[0].size(), log.txs[0].size() + log.txs[1].size() + 2);
  AttrIndexingFn attrs = schema_indexing(db.schema);
  std::vector<Datom> shown = model_view(recorded, db.view, attrs);
  for (IndexKind kind : kKinds)
    ASSERT_EQ(actual_index(db_indexes(db), kind), expected_index(shown, kind, false, attrs));
  EXPECT_EQ(planner_stats(db), model_stats(expected_index(shown, IndexKind::Eavt, false, attrs)));
}

TEST(DbModel, EstimateDatoms) {
  PlannerStats stats;
  stats.total_datoms = 100;
  stats.entity_count = 8;
  stats.per_attr[1] = {.count = 40, .distinct_values = 3, .distinct_entities = 20};
  stats.per_attr[2] = {
      .count = 40, .distinct_values = 3, .distinct_entities = 0, .is_protected = true};
  stats.per_attr[3] = {.count = 0, .distinct_values = 0, .distinct_entities = 0};
  struct Case {
    bool entity;
    std::optional<std::uint64_t> attr;
    bool value;
    std::uint64_t expected;
  };
  for (const Case& c : std::vector<Case>{{true, 1, true, 2},
                                         {false, 1, true, 13},
                                         {false, 1, false, 40},
                                         {false, 2, true, 40},  // protected: value not used
                                         {true, 2, false, 40},
                                         {false, 3, false, 1},
                                         {true, 9, false, 12},
                                         {false, 9, true, 1},
                                         {true, std::nullopt, false, 12},
                                         {false, std::nullopt, true, 100}}) {
    EXPECT_EQ(estimate_datoms(stats, c.entity, c.attr, c.value), c.expected)
        << c.entity << " " << c.attr.value_or(0) << " " << c.value;
  }
  PlannerStats empty;
  for (bool entity : {false, true}) {
    EXPECT_EQ(estimate_datoms(empty, entity, std::nullopt, false), 1u);
    EXPECT_EQ(estimate_datoms(empty, entity, 5, true), 1u);
  }
}

}  // namespace
}  // namespace tavoro::db
