/*
 * Holds a compile-time table of built-in attributes and turns it into runtime schema data. One
 * conversion helper builds the Attribute for a row, and both the list-returning function and the
 * schema installer go through it, so the two cannot disagree about an attribute. The full
 * installer fills the schema first and then records each name and id in both directions in the
 * idents. Nothing here keeps mutable state: the callers own the schema and idents that are written
 * to.
 */
#include "tavoro/db/bootstrap.hpp"

#include <array>
#include <string_view>

namespace tavoro::db {

namespace {

// Rows are filled by position, so the field order here must match the table's columns. The names
// are views of string literals, which live as long as the program.
struct Row {
  std::string_view ns;
  std::string_view name;
  std::uint64_t id;
  ValueType type;
  Cardinality cardinality;
  std::optional<Unique> unique;
  // This and the next field are adjacent bools, so swapping them in a row still compiles. The row
  // for id 69 ends in true, false: a component that is not indexed.
  bool component;
  bool indexed;
};

constexpr auto kBool = ValueType::Bool;
constexpr auto kLong = ValueType::Long;
constexpr auto kInstant = ValueType::Instant;
constexpr auto kUuid = ValueType::Uuid;
constexpr auto kKeyword = ValueType::Keyword;
constexpr auto kStr = ValueType::Str;
constexpr auto kRef = ValueType::Ref;
constexpr auto kOne = Cardinality::One;
constexpr auto kMany = Cardinality::Many;
constexpr std::optional<Unique> kIdentity = Unique::Identity;
constexpr std::optional<Unique> kNone = std::nullopt;

// In installation order.
constexpr std::array<Row, 44> kRows = {{
    {"db", "ident", 10, kKeyword, kOne, kIdentity, false, true},
    {"db", "valueType", 40, kKeyword, kOne, kNone, false, false},
    {"db", "cardinality", 41, kKeyword, kOne, kNone, false, false},
    {"db", "unique", 42, kKeyword, kOne, kNone, false, false},
    {"db", "isComponent", 43, kBool, kOne, kNone, false, false},
    {"db", "index", 44, kBool, kOne, kNone, false, false},
    {"db", "noHistory", 45, kBool, kOne, kNone, false, false},
    {"db", "txInstant", 50, kInstant, kOne, kNone, false, true},
    {"db", "doc", 62, kStr, kOne, kNone, false, false},
    {"db.saga", "id", 63, kUuid, kOne, kIdentity, false, true},
    {"db.saga", "status", 64, kKeyword, kOne, kNone, false, true},
    {"db.saga", "basis-t", 65, kLong, kOne, kNone, false, false},
    {"db.saga", "description", 66, kStr, kOne, kNone, false, false},
    {"db.saga", "owner", 67, kStr, kOne, kNone, false, false},
    {"db.saga", "expires-at", 68, kInstant, kOne, kNone, false, true},
    {"db.saga", "id-grants", 69, kRef, kMany, kNone, true, false},
    {"db.saga", "footprint", 70, kRef, kMany, kNone, false, false},
    {"db.saga", "reserves", 71, kRef, kMany, kNone, false, false},
    {"db.saga", "sealed", 72, kBool, kOne, kNone, false, false},
    {"db.saga", "merged-tx", 73, kRef, kOne, kNone, false, false},
    {"db.saga", "steps", 74, kLong, kOne, kNone, false, false},
    {"db.saga", "conflict-report", 75, kStr, kOne, kNone, false, false},
    {"db.saga", "on-abort-tx", 76, kStr, kOne, kNone, false, false},
    {"db.saga", "on-abort-fn", 77, kRef, kOne, kNone, false, false},
    {"db.saga", "on-abort-error", 78, kStr, kOne, kNone, false, false},
    {"db.saga", "compensations", 79, kRef, kMany, kNone, true, false},
    {"db", "protection", 80, kRef, kOne, kNone, false, false},
    {"db", "retired", 81, kBool, kOne, kNone, false, false},
    {"db.saga", "guard", 82, kStr, kMany, kNone, false, false},
    {"db.saga.grant", "partition", 83, kLong, kOne, kNone, false, false},
    {"db.saga.grant", "start", 84, kLong, kOne, kNone, false, false},
    {"db.saga.grant", "length", 85, kLong, kOne, kNone, false, false},
    {"db.saga.compensation", "key", 86, kStr, kOne, kNone, false, false},
    {"db.saga.compensation", "status", 87, kKeyword, kOne, kNone, false, false},
    {"db.saga.compensation", "detail", 88, kStr, kOne, kNone, false, false},
    {"db.saga.compensation", "completed-at", 89, kInstant, kOne, kNone, false, false},
    {"db.schemaUpdate", "requester", 90, kStr, kOne, kNone, false, false},
    {"db.schemaUpdate", "desiredDigest", 91, kStr, kOne, kNone, false, false},
    {"db.schemaUpdate", "planDigest", 92, kStr, kOne, kNone, false, false},
    {"db.schemaUpdate", "observedBasis", 93, kLong, kOne, kNone, false, false},
    {"db.schemaUpdate", "tool", 94, kStr, kOne, kNone, false, false},
    {"db.schemaUpdate", "class", 95, kStr, kMany, kNone, false, false},
    {"db.schemaUpdate", "ack", 96, kStr, kMany, kNone, false, false},
    {"db.saga.compensation", "error", 97, kStr, kOne, kNone, false, false},
}};

// Carries over everything but the name, which an Attribute built here does not receive; callers
// pair it with the id or keyword themselves.
Attribute attribute_of(const Row& row) {
  // The closing false has no column in Row, so it is the same for every built-in attribute.
  return Attribute{EntityId{row.id}, row.type, row.cardinality, row.unique, row.component,
                   row.indexed,      false};
}

}  // namespace

std::vector<std::pair<Keyword, Attribute>> bootstrap_attributes() {
  std::vector<std::pair<Keyword, Attribute>> out;
  out.reserve(kRows.size());
  // Walks the table from the top, so the result keeps installation order: id 10 first, id 97 last.
  for (const Row& row : kRows) {
    out.emplace_back(core::make_keyword(row.ns, row.name), attribute_of(row));
  }
  return out;
}

// Writes only `attrs`; names are left to install_bootstrap_schema. An entry already under a
// built-in id is overwritten and other ids are untouched, so a second run changes nothing.
void install_bootstrap_attributes(Schema& schema) {
  for (const Row& row : kRows)
    schema.attrs.insert_or_assign(EntityId{row.id}, attribute_of(row));
}

void install_bootstrap_schema(Schema& schema, Idents& idents) {
  install_bootstrap_attributes(schema);
  for (const Row& row : kRows) {
    const Keyword keyword = core::make_keyword(row.ns, row.name);
    // The two maps must mirror each other: id 10 leads to db/ident here, and db/ident leads back
    // to 10 below.
    idents.by_id.insert_or_assign(EntityId{row.id}, keyword);
    idents.by_keyword.insert_or_assign(keyword, EntityId{row.id});
  }
}

}  // namespace tavoro::db
