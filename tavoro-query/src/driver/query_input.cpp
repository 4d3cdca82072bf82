/*
 * Turns one EDN input value into a typed database value and prints inputs for error texts.
 * resolve_entity_input tries the plain conversion first; only if that fails, and a database is
 * given, does it treat the value as a lookup ref and return the ref of the entity found. Failures
 * come back as errors carrying the input's text or the unknown keyword.
 */
#include "tavoro/query/query_input.hpp"

#include "tavoro/core/message.hpp"
#include "tavoro/db/db_indexes.hpp"
#include "tavoro/db/idents.hpp"
#include "tavoro/query/exec/call_args.hpp"
#include "tavoro/query/exec/value_presentation.hpp"
#include "tavoro/query/query_values.hpp"

namespace tavoro::query {

void debug_query_input(const QueryInput& input, std::string& out) {
  if (const auto* edn = std::get_if<QueryInput::Edn>(&input.node)) {
    out += "Edn(";
    core::debug_edn(edn->value, out);
  } else {
    out += "Db(";
    db::debug_db(*std::get<QueryInput::Db>(input.node).db, out);
  }
  out += ')';
}

namespace {

// Tests the shape only: [:item/sku 7] passes, while [7 :item/sku] and a list of the same two
// elements do not. The size test comes first, so items()[0] exists when it is read.
bool is_lookup_ref(const core::EdnValue& value) {
  return value.is(core::EdnKind::Vector) && value.items().size() == 2 &&
         value.items()[0].is(core::EdnKind::Keyword);
}

std::expected<core::DatomValue, QueryEngineError> resolve_lookup_ref_input(
    const db::Db& db, const ProtectionView& view, const core::EdnValue& value) {
  // Elements 0 and 1 are read unchecked: callers must have tested the value with is_lookup_ref.
  const core::Keyword& keyword = value.items()[0].as_keyword();
  const auto attribute = db::lookup_ident(*db.idents, keyword);
  if (!attribute) return std::unexpected(QueryEngineError::unknown_ident(keyword));
  const core::EdnValue& given = value.items()[1];
  const auto typed = edn_to_value(&db, given);
  if (!typed) {
    return std::unexpected(QueryEngineError::type(
        core::render_message("bad lookup ref value {}", core::edn_to_string(given))));
  }
  const auto record = db.schema.attrs.find(*attribute);
  const core::DatomValue wanted =
      coerce_to_attribute_type(record == db.schema.attrs.end() ? nullptr : &record->second, *typed);
  // Visibility is tested before the lookup, so a hidden attribute gives the same error whether or
  // not an entity holds the value.
  if (!is_attribute_visible(view, *attribute)) {
    return std::unexpected(QueryEngineError::type(core::render_message(
        "lookup ref {} names an attribute this reader cannot see", core::edn_to_string(value))));
  }
  const auto entity = db::resolve_lookup_ref(db, *attribute, wanted);
  if (!entity) {
    return std::unexpected(QueryEngineError::type(
        core::render_message("lookup ref {} did not resolve", core::edn_to_string(value))));
  }
  return core::DatomValue::ref(*entity);
}

}  // namespace

std::expected<core::DatomValue, QueryEngineError> resolve_entity_input(
    const db::Db* db, const ProtectionView& view, const core::EdnValue& value) {
  if (auto typed = edn_to_value(db, value)) return *std::move(typed);
  if (db != nullptr && is_lookup_ref(value)) return resolve_lookup_ref_input(*db, view, value);
  return std::unexpected(QueryEngineError::type(
      core::render_message("cannot convert input {}", core::edn_to_string(value))));
}

}  // namespace tavoro::query
