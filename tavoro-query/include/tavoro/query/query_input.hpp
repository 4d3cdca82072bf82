// The values a query run is given for its :in bindings, and the typed form of one input member.
#pragma once

#include <expected>
#include <string>
#include <variant>

#include "tavoro/core/datom_value.hpp"
#include "tavoro/core/edn.hpp"
#include "tavoro/db/db.hpp"
#include "tavoro/query/exec/protection_view.hpp"
#include "tavoro/query/query_error.hpp"

namespace tavoro::query {

// The value given for one :in binding. The variant index is the stable tag: 0 Edn, 1 Db.
struct QueryInput {
  struct Edn {
    core::EdnValue value;
  };
  // Borrowed: the database must stay valid for the whole run.
  struct Db {
    const db::Db* db = nullptr;
  };

  std::variant<Edn, Db> node;

  [[nodiscard]] static QueryInput edn(core::EdnValue value) { return {Edn{std::move(value)}}; }
  [[nodiscard]] static QueryInput database(const db::Db& db) { return {Db{&db}}; }
};

// The input's debug form appended to `out`: Edn(<debug form of the EDN value>) or
// Db(<debug form of the database value>).
void debug_query_input(const QueryInput& input, std::string& out);

// The typed value of one scalar, tuple, collection or relation input member: its typed form when
// it has one (keywords become their interned id, #eid and #tx refs), else, with a database, a
// lookup ref [attribute-keyword value] resolved to the Ref of the entity holding the value.
// Fails with:
// - UnknownIdent (the keyword) when a lookup ref's attribute names no ident;
// - Type "bad lookup ref value {}" when the lookup ref's value has no typed form;
// - Type "lookup ref {} names an attribute this reader cannot see" when `view` hides it;
// - Type "lookup ref {} did not resolve" when no entity holds the value;
// - Type "cannot convert input {}" for anything else (or any lookup ref without a database).
// {} is the EDN text of the value named. `db` may be null.
[[nodiscard]] std::expected<core::DatomValue, QueryEngineError> resolve_entity_input(
    const db::Db* db, const ProtectionView& view, const core::EdnValue& value);

}  // namespace tavoro::query
