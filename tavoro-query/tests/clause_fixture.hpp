// A small people database and helpers that run one clause written in EDN text over rows written
// as EDN maps, for the tests of data patterns, call clauses and special forms.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "edn_reader.hpp"
#include "tavoro/db/db.hpp"
#include "tavoro/db/idents.hpp"
#include "tavoro/query/exec/call_clause.hpp"
#include "tavoro/query/exec/exec_context.hpp"
#include "tavoro/query/exec/pattern_scan.hpp"
#include "tavoro/query/query_values.hpp"

namespace tavoro::query::testing {

using core::Datom;
using core::DatomValue;
using core::EntityId;

// Attribute ids of the fixture.
inline constexpr EntityId kName{200};    // string
inline constexpr EntityId kEmail{201};   // string, unique identity
inline constexpr EntityId kAge{202};     // long
inline constexpr EntityId kFriend{203};  // ref
inline constexpr EntityId kScore{204};   // double
inline constexpr EntityId kNick{205};    // string, indexed
inline constexpr EntityId kTag{206};     // keyword

// Entities 1001 Alice, 1002 Bob, 1003 Carol; entity 30 is 30 years old.
//   t 1: 1001 name "Alice", email "a@x", age 30, friend 1002, score 1.5, nick "al", tag :k/one
//        1002 name "Bob", email "b@x", age 25, friend 1003, score 2.0
//        1003 name "Carol", age 25, friend 1003
//        30   age 30
//   t 2: 1002 age 25 retracted, 1002 age 26 asserted
// The current view holds 16 datoms.
struct People {
  core::KeywordInterner interner;
  db::Db db;

  People() {
    db::Schema schema;
    core::Idents idents;
    const auto attr = [&](EntityId id, const char* ident,
                          core::ValueType type) -> core::Attribute& {
      core::Attribute& a = schema.attrs[id];
      a.id = id;
      a.value_type = type;
      db::ident_insert(idents, core::parse_keyword(ident), id);
      return a;
    };
    attr(kName, "person/name", core::ValueType::Str);
    attr(kEmail, "person/email", core::ValueType::Str).unique = core::Unique::Identity;
    attr(kAge, "person/age", core::ValueType::Long);
    attr(kFriend, "person/friend", core::ValueType::Ref);
    attr(kScore, "person/score", core::ValueType::Double);
    attr(kNick, "person/nick", core::ValueType::Str).indexed = true;
    attr(kTag, "person/tag", core::ValueType::Keyword);
    const std::uint64_t one = core::intern_keyword(interner, core::parse_keyword("k/one"));
    db = db::install_schema_snapshot(db::empty_db(schema), idents, interner);
    const EntityId alice{1001}, bob{1002}, carol{1003};
    db = db::apply_datoms(db, 1,
                          std::vector<Datom>{
                              add(alice, kName, DatomValue::str("Alice"), 1),
                              add(alice, kEmail, DatomValue::str("a@x"), 1),
                              add(alice, kAge, DatomValue::long_value(30), 1),
                              add(alice, kFriend, DatomValue::ref(bob), 1),
                              add(alice, kScore, DatomValue::double_value(1.5), 1),
                              add(alice, kNick, DatomValue::str("al"), 1),
                              add(alice, kTag, DatomValue::keyword(one), 1),
                              add(bob, kName, DatomValue::str("Bob"), 1),
                              add(bob, kEmail, DatomValue::str("b@x"), 1),
                              add(bob, kAge, DatomValue::long_value(25), 1),
                              add(bob, kFriend, DatomValue::ref(carol), 1),
                              add(bob, kScore, DatomValue::double_value(2.0), 1),
                              add(carol, kName, DatomValue::str("Carol"), 1),
                              add(carol, kAge, DatomValue::long_value(25), 1),
                              add(carol, kFriend, DatomValue::ref(carol), 1),
                              add(EntityId{30}, kAge, DatomValue::long_value(30), 1),
                          });
    Datom retraction = add(bob, kAge, DatomValue::long_value(25), 2);
    retraction.added = false;
    db = db::apply_datoms(
        db, 2, std::vector<Datom>{retraction, add(bob, kAge, DatomValue::long_value(26), 2)});
  }

  static Datom add(EntityId e, EntityId a, DatomValue v, std::uint64_t t) {
    return {e, a, std::move(v), EntityId::tx_entity(t), true};
  }
};

// One value compactly: refs as r<id>, everything else in its EDN text.
inline std::string show_value(const db::Db& db, const DatomValue& value) {
  if (value.is(core::DatomKind::Ref)) return "r" + std::to_string(value.as_ref().value);
  return core::edn_to_string(value_to_edn(db, value));
}

// Rows as {?a 1 ?b "x"} joined by blanks, or the error's message.
inline std::string show_rows(const db::Db& db, const VariableTable& table,
                             const std::expected<std::vector<Row>, QueryEngineError>& rows) {
  if (!rows) return rows.error().message();
  std::string out;
  for (const Row& row : *rows) {
    if (!out.empty()) out += ' ';
    out += '{';
    std::string fields;
    for (std::size_t i = 0; i < table.size(); ++i) {
      const DatomValue* value = row.get(static_cast<VarId>(i));
      if (value == nullptr) continue;
      if (!fields.empty()) fields += ' ';
      fields += table.name(static_cast<VarId>(i)) + " " + show_value(db, *value);
    }
    out += fields + '}';
  }
  return out;
}

// Runs one clause over the rows of `rows_text` (a vector of maps from variable symbols to EDN
// values) with `db` as the source $ unless `sources` is given, under the given fuel, hidden set
// and reader.
struct ClauseRun {
  ExecContext context;
  std::string result;

  ClauseRun(const db::Db& db, std::string_view clause_text, std::string_view rows_text = "[{}]",
            const SourceMap* sources = nullptr, std::uint64_t fuel = kUnlimitedFuel,
            std::shared_ptr<const std::set<core::EntityId>> hidden = nullptr,
            std::shared_ptr<db::protect::ProtectionReader> reader = nullptr) {
    const auto clause = parse_clause(tavoro::testing::edn(clause_text));
    if (!clause) {
      result = clause.error().message();
      return;
    }
    const core::EdnValue rows_edn = tavoro::testing::edn(rows_text);
    std::vector<std::string> names = clause_variables(*clause);
    for (const auto& map : rows_edn.items()) {
      for (const auto& [key, value] : map.entries())
        names.emplace_back(key.as_symbol());
    }
    context = new_exec_context(sources ? *sources : SourceMap{{"$", &db}}, {},
                               VariableTable(std::move(names)));
    context.fuel_left = fuel;
    context.protection_view.hidden = std::move(hidden);
    context.protection_view.reader = std::move(reader);
    std::vector<Row> rows;
    for (const auto& map : rows_edn.items()) {
      Row row(context.variables.size());
      for (const auto& [key, value] : map.entries())
        row.set(*context.variables.find(key.as_symbol()), *edn_to_value(&db, value));
      rows.push_back(std::move(row));
    }
    result = show_rows(db, context.variables, run(*clause, std::move(rows)));
  }

  std::expected<std::vector<Row>, QueryEngineError> run(const Clause& clause,
                                                        std::vector<Row> rows) {
    if (const auto* p = std::get_if<Clause::DataPattern>(&clause.node))
      return scan_data_pattern(context, *p, std::move(rows));
    if (const auto* p = std::get_if<Clause::Predicate>(&clause.node))
      return eval_predicate_clause(context, *p, std::move(rows));
    if (const auto* f = std::get_if<Clause::Function>(&clause.node))
      return eval_call_clause(context, *f, std::move(rows));
    return std::unexpected(QueryEngineError::unsupported("clause kind"));
  }
};

}  // namespace tavoro::query::testing
