// Data pattern scans over a synthetic database of 1,000,000 datoms: the entity fixed (one short
// EAVT range per input row), the attribute fixed (one AEVT range of 200,000 datoms), attribute
// and value fixed on an unindexed attribute (the same range, compared value by value) and on a
// unique one (one AVET entry per input row), and nothing fixed (the whole EAVT index). Items are
// datoms reached.
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "tavoro/db/db.hpp"
#include "tavoro/db/db_indexes.hpp"
#include "tavoro/query/exec/pattern_scan.hpp"

namespace {

using tavoro::core::Attribute;
using tavoro::core::Datom;
using tavoro::core::DatomValue;
using tavoro::core::EdnValue;
using tavoro::core::EntityId;
using tavoro::core::ValueType;
using namespace tavoro::query;
namespace db = tavoro::db;

// Keep this a multiple of 1000 and above 198,801. bench_db files 1000 users per transaction and
// passes kEntities / 1000 as the basis, so a remainder would put the last datoms past it. The
// bound inputs step up to user 999 * 199 = 198,801.
constexpr std::uint64_t kEntities = 200000;  // five datoms each
const EntityId kName{1000}, kAge{1001}, kFriend{1002}, kTags{1003}, kScore{1004};

// The sequence number is or-ed in below bit 42, so it must stay under 2^42 or it would alter the
// upper bits.
EntityId user(std::uint64_t seq) {
  return EntityId{(std::uint64_t{2} << 42) | seq};
}

db::Schema bench_schema() {
  db::Schema schema;
  const auto add = [&](EntityId id, ValueType type) -> Attribute& {
    Attribute& a = schema.attrs[id];
    a.id = id;
    a.value_type = type;
    return a;
  };
  // Unique is set on this attribute alone. BM_AttributeValueUnique depends on that, and
  // BM_AttributeValueUnindexed on kAge staying without it.
  add(kName, ValueType::Str).unique = tavoro::core::Unique::Identity;
  add(kAge, ValueType::Long);
  add(kFriend, ValueType::Ref);
  add(kTags, ValueType::Keyword);
  add(kScore, ValueType::Double);
  return schema;
}

const db::Db& bench_db() {
  // Built on the first call and then shared by all the benchmarks in the process.
  static const db::Db database = [] {
    std::vector<Datom> datoms;
    datoms.reserve(kEntities * 5);
    for (std::uint64_t i = 0; i < kEntities; ++i) {
      // Integer division groups the users: 0 to 999 fall in transaction 1, and user 199,999 falls
      // in transaction 200.
      const EntityId e = user(i), tx = EntityId::tx_entity(1 + i / 1000);
      datoms.push_back({e, kName, DatomValue::str("user-" + std::to_string(i)), tx, true});
      // Ages run from 0 to 89. As 200,000 = 2222 * 90 + 20, ages below 20 occur 2223 times and the
      // rest, 42 among them, 2222 times.
      datoms.push_back({e, kAge, DatomValue::long_value(static_cast<std::int64_t>(i % 90)), tx});
      // 7919 shares no factor with 200,000, so each user is the target of exactly one reference,
      // scattered over the id range: user 1 points to 7919, user 26 to 5894.
      datoms.push_back({e, kFriend, DatomValue::ref(user((i * 7919) % kEntities)), tx});
      datoms.push_back({e, kTags, DatomValue::keyword(i % 50), tx});
      datoms.push_back({e, kScore, DatomValue::double_value(static_cast<double>(i) / 3), tx});
    }
    db::Db out = db::db_from_datoms(kEntities / 1000, 0, bench_schema(), {}, {}, datoms);
    (void)db::db_indexes(out);
    return out;
  }();
  return database;
}

Term var(const char* name) {
  return {Term::Variable{name}};
}
Term blank() {
  return {Term::Blank{}};
}
Term constant(EdnValue value) {
  return {Term::Constant{std::move(value)}};
}
// Attributes enter a pattern as their numeric entity id in a Long constant, so kAge becomes 1001.
Term attr(EntityId id) {
  return constant(EdnValue::long_value(static_cast<std::int64_t>(id.value)));
}

// Runs the pattern over `rows` once per iteration and reports the datoms reached.
void run_scan(benchmark::State& state, const Clause::DataPattern& pattern,
              const VariableTable& table, const std::vector<Row>& rows) {
  // Fetched ahead of the loop, so that building the database is not timed.
  const db::Db& database = bench_db();
  std::uint64_t visited = 0;
  std::size_t matches = 0;
  for (auto _ : state) {
    // A new context for each iteration keeps datoms_visited to a single scan, which the sum below
    // relies on. Constructing it is part of the measured time.
    ExecContext context = new_exec_context({{"$", &database}}, {}, table);
    auto out = scan_data_pattern(context, pattern, rows);
    if (!out) state.SkipWithError(out.error().message().c_str());
    matches = out ? out->size() : 0;
    visited += context.datoms_visited;
    benchmark::DoNotOptimize(out);
  }
  // The visited count is a total over all iterations, while rows_out is the result size of the
  // last scan alone.
  state.SetItemsProcessed(static_cast<std::int64_t>(visited));
  state.counters["rows_out"] = static_cast<double>(matches);
}

// 1000 input rows binding ?e to entities spread over the database.
std::vector<Row> entity_rows(const VariableTable& table) {
  std::vector<Row> rows;
  for (std::uint64_t i = 0; i < 1000; ++i) {
    Row row(table.size());
    // The result of find is dereferenced unchecked, so the table passed in must contain ?e.
    row.set(*table.find("?e"), DatomValue::ref(user(i * 199)));
    rows.push_back(std::move(row));
  }
  return rows;
}

void BM_EntityBound(benchmark::State& state) {
  const VariableTable table({"?e", "?v"});
  const Clause::DataPattern pattern{"$", var("?e"), attr(kAge), var("?v"), blank(), blank()};
  run_scan(state, pattern, table, entity_rows(table));
}
BENCHMARK(BM_EntityBound);

void BM_EntityBoundAttributeFree(benchmark::State& state) {
  const VariableTable table({"?a", "?e", "?v"});
  // With the attribute free, each input entity matches all five of its datoms, 5000 rows per scan
  // against 1000 in BM_EntityBound.
  const Clause::DataPattern pattern{"$", var("?e"), var("?a"), var("?v"), blank(), blank()};
  run_scan(state, pattern, table, entity_rows(table));
}
BENCHMARK(BM_EntityBoundAttributeFree);

void BM_AttributeBound(benchmark::State& state) {
  const VariableTable table({"?e", "?v"});
  const Clause::DataPattern pattern{"$", var("?e"), attr(kAge), var("?v"), blank(), blank()};
  // The pattern is the one from BM_EntityBound. Only the input differs: a single row with nothing
  // set leaves ?e free.
  run_scan(state, pattern, table, {Row(table.size())});
}
BENCHMARK(BM_AttributeBound)->Unit(benchmark::kMillisecond);

void BM_AttributeValueUnindexed(benchmark::State& state) {
  const VariableTable table({"?e"});
  const Clause::DataPattern pattern{
      "$", var("?e"), attr(kAge), constant(EdnValue::long_value(42)), blank(), blank()};
  run_scan(state, pattern, table, {Row(table.size())});
}
BENCHMARK(BM_AttributeValueUnindexed)->Unit(benchmark::kMillisecond);

void BM_AttributeValueUnique(benchmark::State& state) {
  const VariableTable table({"?e", "?n"});
  std::vector<Row> rows;
  for (std::uint64_t i = 0; i < 1000; ++i) {
    Row row(table.size());
    // The text must be spelled as in bench_db, or the lookups would find nothing.
    row.set(*table.find("?n"), DatomValue::str("user-" + std::to_string(i * 199)));
    rows.push_back(std::move(row));
  }
  const Clause::DataPattern pattern{"$", var("?e"), attr(kName), var("?n"), blank(), blank()};
  run_scan(state, pattern, table, rows);
}
BENCHMARK(BM_AttributeValueUnique);

void BM_NothingBound(benchmark::State& state) {
  const VariableTable table({"?a", "?e", "?v"});
  const Clause::DataPattern pattern{"$", var("?e"), var("?a"), var("?v"), blank(), blank()};
  run_scan(state, pattern, table, {Row(table.size())});
}
BENCHMARK(BM_NothingBound)->Unit(benchmark::kMillisecond);

}  // namespace

// Stays outside the unnamed namespace because it defines main.
BENCHMARK_MAIN();
