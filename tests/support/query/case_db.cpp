/*
 * Builds a database value from a test case written as EDN. The :schema map becomes datom forms
 * applied as transaction 1, then the case's transactions are applied in the order given, each to
 * the database the previous one returned, and finally the optional :view is laid over the result.
 * Keywords from all forms are interned before the first database is made. Errors travel as strings
 * in std::expected, and the first one ends the build.
 */
#include "case_db.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "tavoro/core/datom.hpp"
#include "tavoro/core/keyword_interner.hpp"
#include "tavoro/db/bootstrap.hpp"
#include "tavoro/db/idents.hpp"
#include "tavoro/query/query_values.hpp"

namespace tavoro::testing {
namespace {

using core::Datom;
using core::DatomValue;
using core::EdnKind;
using core::EdnValue;
using core::EntityId;
using Failure = std::unexpected<std::string>;

// An empty namespace means none: kw("", "t") is :t, while kw("db", "ident") is :db/ident.
EdnValue kw(std::string_view ns, std::string_view name) {
  return EdnValue::keyword(
      core::make_keyword(ns.empty() ? std::nullopt : std::optional<std::string_view>(ns), name));
}

// The value of the plain keyword key :`key` in `map`, or null.
const EdnValue* get(const EdnValue& map, std::string_view key) {
  return core::edn_map_get(map, kw("", key));
}

// Walks `value` with an explicit stack and interns every keyword it holds.
void intern_all(core::KeywordInterner& interner, const EdnValue& value) {
  std::vector<EdnValue> stack{value};
  while (!stack.empty()) {
    // The value is moved out rather than referenced, because the pushes below can reallocate the
    // stack.
    const EdnValue v = std::move(stack.back());
    stack.pop_back();
    if (v.is(EdnKind::Keyword)) {
      core::intern_keyword(interner, v.as_keyword());
    } else if (v.is(EdnKind::List) || v.is(EdnKind::Vector) || v.is(EdnKind::Set)) {
      stack.insert(stack.end(), v.items().begin(), v.items().end());
    } else if (v.is(EdnKind::Map)) {
      // Keys are walked as well as values, since either can be or contain a keyword.
      for (const auto& [key, member] : v.entries()) {
        stack.push_back(key);
        stack.push_back(member);
      }
    } else if (v.is(EdnKind::Tagged)) {
      stack.push_back(v.tagged_value());
    }
  }
}

std::optional<int> hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

std::optional<DatomValue> bytes_value(const EdnValue& text) {
  // The even length checked here keeps hex[i + 1] in range in the loop below. An empty string
  // passes and gives an empty byte value.
  if (!text.is(EdnKind::Str) || text.as_str().size() % 2 != 0) return std::nullopt;
  const std::string_view hex = text.as_str();
  std::string bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const auto high = hex_digit(hex[i]);
    const auto low = hex_digit(hex[i + 1]);
    if (!high || !low) return std::nullopt;
    // Two digits make one byte: "fF" gives 15 * 16 + 15 = 255, and "0a" gives 0 * 16 + 10 = 10.
    bytes.push_back(static_cast<char>(*high * 16 + *low));
  }
  return DatomValue::bytes(bytes);
}

// Finds the attribute in the database as it stands before the current transaction. A transaction
// therefore cannot use an attribute that it defines itself; an earlier one, or the schema, has to
// introduce it.
std::expected<EntityId, std::string> attribute_id(const db::Db& db, const EdnValue& a) {
  if (!a.is(EdnKind::Keyword))
    return Failure("datom attribute must be a keyword: " + core::edn_to_string(a));
  const auto id = db::lookup_ident(*db.idents, a.as_keyword());
  if (!id) return Failure("unknown attribute " + core::edn_to_string(a));
  return *id;
}

// One datom [e a v] or [e a v false] of transaction t.
std::expected<Datom, std::string> case_datom(const db::Db& db, std::uint64_t t,
                                             const EdnValue& form) {
  // The size is tested before the first item is read, and the sign before the entity id is cast to
  // unsigned below.
  const bool shaped = form.is(EdnKind::Vector) &&
                      (form.items().size() == 3 || form.items().size() == 4) &&
                      form.items()[0].is(EdnKind::Long) && form.items()[0].as_long() >= 0;
  if (!shaped) return Failure("bad datom " + core::edn_to_string(form));
  const auto a = attribute_id(db, form.items()[1]);
  if (!a) return Failure(a.error());
  const EdnValue& v = form.items()[2];
  std::optional<DatomValue> value;
  // Raw bytes are written as a tagged hex string, #bytes "0aff"; other values go through the query
  // engine's own conversion.
  if (v.is(EdnKind::Tagged) && v.tag() == "bytes") {
    value = bytes_value(v.tagged_value());
  } else {
    value = query::edn_to_value(&db, v);
  }
  if (!value) return Failure("datom value has no typed form: " + core::edn_to_string(form));
  // When the attribute has a schema record, the value is coerced to its declared type. Without a
  // record it keeps the type that the conversion gave it.
  if (const auto record = db.schema.attrs.find(*a); record != db.schema.attrs.end())
    value = query::coerce_value(*value, record->second.value_type);
  // Only a literal false in fourth place makes a retraction; a missing or non-boolean fourth item
  // counts as added.
  const bool added =
      form.items().size() == 3 || !form.items()[3].is(EdnKind::Bool) || form.items()[3].as_bool();
  return Datom{EntityId{static_cast<std::uint64_t>(form.items()[0].as_long())}, *a,
               *std::move(value), EntityId::tx_entity(t), added};
}

// The schema as datom forms of t 1: [id :db/ident kw] [id :db/valueType type] ...
std::expected<std::vector<EdnValue>, std::string> schema_forms(const EdnValue& schema) {
  if (!schema.is(EdnKind::Map)) return Failure(":schema must be a map");
  std::vector<core::EdnEntry> entries(schema.entries().begin(), schema.entries().end());
  // Sorting by key makes the entity ids independent of the order in which the map yields its
  // entries. The first attribute in this order gets id 100, the next 101, so a case can refer to
  // them by number.
  std::ranges::sort(entries, [](const core::EdnEntry& x, const core::EdnEntry& y) {
    return core::edn_value_cmp(x.first, y.first) < 0;
  });
  std::vector<EdnValue> forms;
  std::int64_t id = 100;
  for (const auto& [ident, flags] : entries) {
    if (!ident.is(EdnKind::Keyword) || !flags.is(EdnKind::Map))
      return Failure("bad schema entry for " + core::edn_to_string(ident));
    const EdnValue e = EdnValue::long_value(id++);
    forms.push_back(EdnValue::vector({e, kw("db", "ident"), ident}));
    // Cardinality one is the default, added only when the entry gives none, so that the loop below
    // does not write a second value for it.
    if (core::edn_map_get(flags, kw("db", "cardinality")) == nullptr)
      forms.push_back(EdnValue::vector({e, kw("db", "cardinality"), kw("db.cardinality", "one")}));
    for (const auto& [flag, value] : flags.entries())
      forms.push_back(EdnValue::vector({e, flag, value}));
  }
  return forms;
}

// Converts all forms before applying any, so one bad form fails the whole transaction. Each form
// is resolved against the same incoming database, not against the effects of the forms before it.
std::expected<db::Db, std::string> apply_tx(const db::Db& db, std::uint64_t t, std::int64_t instant,
                                            std::span<const EdnValue> forms) {
  std::vector<Datom> datoms;
  for (const EdnValue& form : forms) {
    auto datom = case_datom(db, t, form);
    if (!datom) return Failure(datom.error());
    datoms.push_back(*std::move(datom));
  }
  return db::apply_tx_report(db, t, instant, datoms);
}

// Brings the ways of writing a case to one list of transactions. :txs is used as it is and wins
// over :datoms; a bare :datoms list becomes a single transaction with t 2, because t 1 holds the
// schema; with neither, the list is empty.
std::expected<std::vector<EdnValue>, std::string> case_txs(const EdnValue& test_case) {
  if (const EdnValue* txs = get(test_case, "txs")) {
    if (!txs->is(EdnKind::Vector)) return Failure(":txs must be a vector");
    return std::vector<EdnValue>(txs->items().begin(), txs->items().end());
  }
  if (const EdnValue* datoms = get(test_case, "datoms")) {
    return std::vector<EdnValue>{
        EdnValue::map({{kw("", "t"), EdnValue::long_value(2)}, {kw("", "datoms"), *datoms}})};
  }
  return std::vector<EdnValue>{};
}

std::expected<db::Db, std::string> apply_case_tx(const db::Db& db, const EdnValue& tx) {
  // A form that is not a map leaves both pointers null, so the check below rejects it before
  // anything is read from it.
  const EdnValue* t = tx.is(EdnKind::Map) ? get(tx, "t") : nullptr;
  const EdnValue* datoms = tx.is(EdnKind::Map) ? get(tx, "datoms") : nullptr;
  if (t == nullptr || !t->is(EdnKind::Long) || t->as_long() < 1 || datoms == nullptr ||
      !datoms->is(EdnKind::Vector))
    return Failure("bad transaction " + core::edn_to_string(tx));
  const EdnValue* instant = get(tx, "instant");
  if (instant != nullptr && !instant->is(EdnKind::Long)) return Failure(":instant must be a long");
  // Without :instant, the time is t seconds after the epoch in milliseconds: t 2 gives 2000. This
  // continues from the schema transaction, whose t 1 has instant 1000.
  const std::int64_t millis = instant ? instant->as_long() : t->as_long() * 1000;
  return apply_tx(db, static_cast<std::uint64_t>(t->as_long()), millis, datoms->items());
}

// Accepts [:history] alone, or a name with one long such as [:as-of 5]. A missing view returns the
// database unchanged.
std::expected<db::Db, std::string> apply_view(const db::Db& db, const EdnValue* view) {
  if (view == nullptr) return db;
  const bool shaped =
      view->is(EdnKind::Vector) && !view->items().empty() && view->items()[0].is(EdnKind::Keyword);
  if (!shaped) return Failure("bad view " + core::edn_to_string(*view));
  const std::string& name = view->items()[0].as_keyword().name;
  // This has to come before the two-item check, which would reject [:history]. With an extra item,
  // :history falls through to the error at the end.
  if (name == "history" && view->items().size() == 1) return db::history(db);
  if (view->items().size() != 2 || !view->items()[1].is(EdnKind::Long))
    return Failure("bad view " + core::edn_to_string(*view));
  const std::int64_t n = view->items()[1].as_long();
  if (name == "as-of") return db::as_of(db, static_cast<std::uint64_t>(n));
  if (name == "since") return db::since(db, static_cast<std::uint64_t>(n));
  // Instants stay signed, while the t values above are cast to unsigned.
  if (name == "as-of-instant") return db::as_of_instant(db, n);
  if (name == "since-instant") return db::since_instant(db, n);
  return Failure("bad view " + core::edn_to_string(*view));
}

}  // namespace

std::expected<db::Db, std::string> build_case_db(const EdnValue& test_case) {
  const EdnValue* schema = get(test_case, "schema");
  // Without :schema the list is empty, and transaction 1 is still applied below with no datoms.
  const auto forms = schema ? schema_forms(*schema) : std::vector<EdnValue>{};
  if (!forms) return Failure(forms.error());
  const auto txs = case_txs(test_case);
  if (!txs) return Failure(txs.error());
  core::KeywordInterner interner;
  for (const EdnValue& form : *forms)
    intern_all(interner, form);
  for (const EdnValue& tx : *txs)
    intern_all(interner, tx);
  // Interning has to be finished here, because the interner is handed over in this call and the
  // later steps work from the database alone.
  db::Db db = db::install_schema_snapshot(db::empty_db(db::Schema{}), core::Idents{}, interner);
  auto installed = apply_tx(db, 1, 1000, *forms);
  if (!installed) return Failure(installed.error());
  db = *std::move(installed);
  for (const EdnValue& tx : *txs) {
    auto next = apply_case_tx(db, tx);
    if (!next) return Failure(next.error());
    db = *std::move(next);
  }
  // The view is applied last so that the transactions above build on the plain database and the
  // view sees all of them.
  return apply_view(db, get(test_case, "view"));
}

}  // namespace tavoro::testing
