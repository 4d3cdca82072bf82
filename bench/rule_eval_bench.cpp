// Rule evaluation over a chain of entities linked by one ref attribute. Reach: both ends bound,
// so the calls nest once per link and each stores one tuple (the depth the evaluation stack
// must carry). Ancestors: only the start bound, so link i stores every entity after it (n^2/2
// tuples over the run). Items are links walked (reach) and tuples stored (ancestors).
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "tavoro/db/db.hpp"
#include "tavoro/db/idents.hpp"
#include "tavoro/query/exec/clause_eval.hpp"

namespace {

using tavoro::core::Datom;
using tavoro::core::DatomValue;
using tavoro::core::EdnValue;
using tavoro::core::EntityId;
using namespace tavoro::query;
namespace db = tavoro::db;

const EntityId kNext{300};
constexpr std::uint64_t kFirst = 10000;

db::Db chain_db(std::uint64_t length) {
  db::Schema schema;
  tavoro::core::Idents idents;
  tavoro::core::KeywordInterner interner;
  auto& next = schema.attrs[kNext];
  next.id = kNext;
  next.value_type = tavoro::core::ValueType::Ref;
  db::ident_insert(idents, tavoro::core::parse_keyword("node/next"), kNext);
  std::vector<Datom> datoms;
  for (std::uint64_t i = 0; i + 1 < length; ++i)
    datoms.push_back({EntityId{kFirst + i}, kNext, DatomValue::ref(EntityId{kFirst + i + 1}),
                      EntityId::tx_entity(1), true});
  return db::apply_datoms(db::install_schema_snapshot(db::empty_db(schema), idents, interner), 1,
                          datoms);
}

Term var(const char* name) {
  return Term{Term::Variable{name}};
}

Clause next_pattern(const char* from, const char* to) {
  const Term attribute{Term::Constant{EdnValue::keyword(tavoro::core::parse_keyword("node/next"))}};
  return Clause{Clause::DataPattern{"$", var(from), attribute, var(to), Term{Term::Blank{}},
                                    Term{Term::Blank{}}}};
}

// [(name ?a ?b) [?a :node/next ?b]] [(name ?a ?b) [?a :node/next ?x] (name ?x ?b)]
std::vector<Rule> chain_rules(const char* name) {
  Rule base{name, {}, {"?a", "?b"}, {next_pattern("?a", "?b")}};
  Rule step{name,
            {},
            {"?a", "?b"},
            {next_pattern("?a", "?x"), Clause{Clause::RuleCall{name, {var("?x"), var("?b")}}}}};
  return {base, step};
}

// Runs (name ?a ?b) from the chain's first entity, with the last one as ?b when `bind_end`.
std::uint64_t run_chain(const db::Db& database, std::uint64_t length, bool bind_end) {
  ExecContext context =
      new_exec_context({{"$", &database}}, chain_rules("r"), VariableTable({"?a", "?b", "?x"}));
  Row row(context.variables.size());
  row.set(0, DatomValue::ref(EntityId{kFirst}));
  if (bind_end) row.set(1, DatomValue::ref(EntityId{kFirst + length - 1}));
  const Clause call{Clause::RuleCall{"r", {var("?a"), var("?b")}}};
  auto rows = eval_clauses(context, std::span(&call, 1), std::vector<Row>(1, row));
  if (!rows) throw std::runtime_error(rows.error().message());
  return rows->size();
}

void BM_ReachAlongChain(benchmark::State& state) {
  const auto length = static_cast<std::uint64_t>(state.range(0));
  const db::Db database = chain_db(length);
  for (auto _ : state)
    benchmark::DoNotOptimize(run_chain(database, length, true));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(length));
}
BENCHMARK(BM_ReachAlongChain)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_AncestorsAlongChain(benchmark::State& state) {
  const auto length = static_cast<std::uint64_t>(state.range(0));
  const db::Db database = chain_db(length);
  for (auto _ : state)
    benchmark::DoNotOptimize(run_chain(database, length, false));
  state.SetItemsProcessed(state.iterations() *
                          static_cast<std::int64_t>(length * (length - 1) / 2));
}
BENCHMARK(BM_AncestorsAlongChain)
    ->Arg(100)
    ->Arg(300)
    ->Arg(1000)
    ->Arg(3000)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
