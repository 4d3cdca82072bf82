// Runs the :where clauses of a query written in EDN text through eval_clauses, with rules and
// first rows written in EDN text too, and a small graph database for rule tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clause_fixture.hpp"
#include "tavoro/query/exec/clause_eval.hpp"
#include "tavoro/query/plan/query_parser.hpp"
#include "tavoro/query/plan/rule.hpp"

namespace tavoro::query::testing {

// Attribute ids of the graph database.
inline constexpr EntityId kNext{300};    // :node/next, ref
inline constexpr EntityId kRoot{301};    // :node/root, bool
inline constexpr EntityId kPerson{302};  // :node/person, bool

// A database of :node/next edges between entities (each pair from -> to), :node/root true on
// the `roots` and :node/person true on the `people`, all at t 1.
inline db::Db graph_db(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& edges,
                       const std::vector<std::uint64_t>& roots = {},
                       const std::vector<std::uint64_t>& people = {}) {
  db::Schema schema;
  core::Idents idents;
  core::KeywordInterner interner;
  const auto attr = [&](EntityId id, const char* ident, core::ValueType type) {
    core::Attribute& a = schema.attrs[id];
    a.id = id;
    a.value_type = type;
    db::ident_insert(idents, core::parse_keyword(ident), id);
  };
  attr(kNext, "node/next", core::ValueType::Ref);
  attr(kRoot, "node/root", core::ValueType::Bool);
  attr(kPerson, "node/person", core::ValueType::Bool);
  db::Db db = db::install_schema_snapshot(db::empty_db(schema), idents, interner);
  std::vector<Datom> datoms;
  for (const auto& [from, to] : edges)
    datoms.push_back(People::add(EntityId{from}, kNext, DatomValue::ref(EntityId{to}), 1));
  for (const auto e : roots)
    datoms.push_back(People::add(EntityId{e}, kRoot, DatomValue::boolean(true), 1));
  for (const auto e : people)
    datoms.push_back(People::add(EntityId{e}, kPerson, DatomValue::boolean(true), 1));
  return db::apply_datoms(db, 1, datoms);
}

// One evaluation of a query's :where clauses against `db` (the source $; none when null),
// starting from the rows of `rows_text` (a vector of maps from variables to EDN values).
struct EvalRun {
  ExecContext context;
  std::expected<std::vector<Row>, QueryEngineError> rows;
  // The rows as show_rows renders them, or the error's message.
  std::string result;

  EvalRun(const db::Db* db, std::string_view query_text, std::string_view rules_text = "[]",
          std::string_view rows_text = "[{}]", std::uint64_t fuel = kUnlimitedFuel)
      : rows(std::unexpected(QueryEngineError::parse("not run"))) {
    auto query = parse_query(tavoro::testing::edn(query_text));
    auto rules = parse_rule_set(tavoro::testing::edn(rules_text));
    if (!query || !rules) {
      result = !query ? query.error().message() : rules.error().message();
      return;
    }
    const core::EdnValue rows_edn = tavoro::testing::edn(rows_text);
    const VariableTable table = query_variable_table(*query, *rules);
    std::vector<std::string> names(table.names().begin(), table.names().end());
    for (const auto& map : rows_edn.items()) {
      for (const auto& [key, value] : map.entries())
        names.emplace_back(key.as_symbol());
    }
    SourceMap sources;
    if (db != nullptr) sources.emplace("$", db);
    context =
        new_exec_context(std::move(sources), std::move(*rules), VariableTable(std::move(names)));
    context.fuel_left = fuel;
    std::vector<Row> first;
    for (const auto& map : rows_edn.items()) {
      Row row(context.variables.size());
      for (const auto& [key, value] : map.entries())
        row.set(*context.variables.find(key.as_symbol()), *edn_to_value(db, value));
      first.push_back(std::move(row));
    }
    where_ = std::move(query->where_clauses);
    rows = eval_clauses(context, where_, std::move(first));
    static const db::Db no_db = db::empty_db({});
    result = show_rows(db != nullptr ? *db : no_db, context.variables, rows);
  }

  // The fuel the run spent, with unlimited fuel to start from.
  [[nodiscard]] std::uint64_t fuel_spent(std::uint64_t start = kUnlimitedFuel) const {
    return start - context.fuel_left;
  }

 private:
  std::vector<Clause> where_;
};

}  // namespace tavoro::query::testing
