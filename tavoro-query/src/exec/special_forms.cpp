/*
 * Evaluates missing?, get-else and ground over a set of rows, and resolves the source, attribute
 * and entity arguments that such calls take. Each of the three first checks and resolves what is
 * the same for the whole call and then walks the rows, so a malformed call fails even when there
 * are no rows. missing? and get-else share the path from the argument checks through the entity
 * lookup to the first visible value, and part ways over what its absence means. The first error
 * ends the call, and the rows gathered until then are dropped.
 */
#include "tavoro/query/exec/special_forms.hpp"

#include <utility>

#include "exec/entity_ids.hpp"
#include "tavoro/core/index_key.hpp"
#include "tavoro/core/message.hpp"
#include "tavoro/db/db_indexes.hpp"
#include "tavoro/query/exec/call_args.hpp"
#include "tavoro/query/exec/call_clause.hpp"
#include "tavoro/query/exec/pattern_scan.hpp"
#include "tavoro/query/exec/value_presentation.hpp"
#include "tavoro/query/query_values.hpp"

namespace tavoro::query {

using core::DatomKind;
using core::DatomValue;
using core::EdnKind;
using core::EdnValue;
using core::EntityId;
using core::render_message;

namespace {

// Turns the lack of a default database into an unknown-source error for "$", so callers can use
// the pointer without a null check.
std::expected<const db::Db*, QueryEngineError> some_database(const ExecContext& context) {
  if (const db::Db* db = default_database(context)) return db;
  return std::unexpected(QueryEngineError::unknown_source("$"));
}

// The source, the remaining arguments (exactly `count` of them, else Arity `message`) and the
// attribute of missing? and get-else.
struct EntityAttributeArgs {
  const db::Db* db = nullptr;
  // Entity at 0, attribute at 1 and, for get-else, the default at 2. This is a view of the
  // caller's terms, which must outlive it.
  std::span<const Term> rest;
  EntityId attribute;
};

// The source comes off first because it is optional: `$ ?e :age` and `?e :age` both leave two
// arguments, and `count` is compared with what is left. `count` must be at least 2, since the
// attribute is read from rest[1].
std::expected<EntityAttributeArgs, QueryEngineError> entity_attribute_args(
    const ExecContext& context, std::span<const Term> args, std::size_t count,
    const char* message) {
  auto source = resolve_source_argument(context, args);
  if (!source) return std::unexpected(std::move(source.error()));
  const auto [db, rest] = *source;
  if (rest.size() != count) return std::unexpected(QueryEngineError::arity(message));
  auto attribute = resolve_attribute_argument(*db, rest[1]);
  if (!attribute) return std::unexpected(std::move(attribute.error()));
  return EntityAttributeArgs{db, rest, *attribute};
}

// The entity's first visible value of the attribute, or absent when the argument names no
// entity or the entity has none.
std::expected<std::optional<DatomValue>, QueryEngineError> entity_value(
    const ExecContext& context, const EntityAttributeArgs& args, const Row& row) {
  auto entity = resolve_entity_argument(*args.db, context.protection_view, context.variables, row,
                                        args.rest[0]);
  if (!entity) return std::unexpected(std::move(entity.error()));
  // An argument that names no entity is not an error: missing? then keeps the row, and get-else
  // falls back to its default.
  if (!*entity) return std::nullopt;
  return first_visible_value(context, *args.db, **entity, args.attribute);
}

// A variable is read from this row and returned as it is; only a constant is converted and then
// coerced to the attribute's type. `attribute` is null when the schema lookup found no entry.
std::expected<DatomValue, QueryEngineError> get_else_default(const ExecContext& context,
                                                             const db::Db& db, const Row& row,
                                                             const Term& term,
                                                             const core::Attribute* attribute) {
  if (const auto* name = term.variable_name()) {
    if (const auto id = context.variables.find(*name)) {
      if (const DatomValue* value = row.get(*id)) return *value;
    }
    return std::unexpected(QueryEngineError::unbound_variable(*name));
  }
  if (term.is_blank())
    return std::unexpected(QueryEngineError::parse("get-else default cannot be _"));
  // The term is neither a variable nor _ by now, so it holds a constant.
  const EdnValue& c = *term.constant_value();
  auto value = edn_to_value(&db, c);
  if (!value)
    return std::unexpected(QueryEngineError::type(render_message("bad get-else default {}", c)));
  return coerce_to_attribute_type(attribute, *value);
}

// The binding form decides how the constant is read: a scalar takes it whole, a relation takes its
// members as rows, and the other forms take a flat list of values. Thus [[1 2] [3 4]] is read as
// two rows for a relation, while a collection hands [1 2] and [3 4] to ground_value one at a time.
std::expected<CallResult, QueryEngineError> ground_result(const EdnValue& c,
                                                          const BindingForm& binding,
                                                          const db::Db* db) {
  if (std::holds_alternative<BindingForm::Scalar>(binding.node)) {
    auto value = ground_value(c, db);
    if (!value) return std::unexpected(std::move(value.error()));
    return CallResult::scalar(std::move(*value));
  }
  if (!c.is(EdnKind::List) && !c.is(EdnKind::Vector))
    return std::unexpected(QueryEngineError::type(render_message("cannot ground {}", c)));
  if (std::holds_alternative<BindingForm::Rel>(binding.node)) {
    auto tuples = ground_rows(c.items(), db);
    if (!tuples) return std::unexpected(std::move(tuples.error()));
    return CallResult::rel(std::move(*tuples));
  }
  std::vector<DatomValue> values;
  values.reserve(c.items().size());
  for (const auto& member : c.items()) {
    auto value = ground_value(member, db);
    if (!value) return std::unexpected(std::move(value.error()));
    values.push_back(std::move(*value));
  }
  return CallResult::coll(std::move(values));
}

}  // namespace

// Binds no variables: a row is passed on as it is or dropped, and the order is kept. An attribute
// whose values are all hidden by the protection view counts as missing.
std::expected<std::vector<Row>, QueryEngineError> eval_missing(ExecContext& context,
                                                               std::span<const Term> args,
                                                               std::vector<Row> rows) {
  auto checked =
      entity_attribute_args(context, args, 2, "missing? takes a source, entity, and attribute");
  if (!checked) return std::unexpected(std::move(checked.error()));
  std::vector<Row> out;
  for (Row& row : rows) {
    auto value = entity_value(context, *checked, row);
    if (!value) return std::unexpected(std::move(value.error()));
    // This tests for presence, not truth: a stored false is a value, so its row is dropped.
    if (!*value) out.push_back(std::move(row));
  }
  return out;
}

std::expected<std::vector<Row>, QueryEngineError> eval_get_else(ExecContext& context,
                                                                std::span<const Term> args,
                                                                const BindingForm& binding,
                                                                std::vector<Row> rows) {
  auto checked = entity_attribute_args(context, args, 3,
                                       "get-else takes a source, entity, attribute, and default");
  if (!checked) return std::unexpected(std::move(checked.error()));
  // Looked up once for all rows. The pointer handed to get_else_default refers to this local,
  // which lives through the loop.
  const auto attribute = db::attribute_by_id(checked->db->schema, checked->attribute);
  std::vector<Row> out;
  for (const Row& row : rows) {
    auto value = entity_value(context, *checked, row);
    if (!value) return std::unexpected(std::move(value.error()));
    // The default is worked out only here, so an unbound variable in it is reported only if some
    // row lacks a value.
    if (!*value) {
      auto fallback = get_else_default(context, *checked->db, row, checked->rest[2],
                                       attribute ? &*attribute : nullptr);
      if (!fallback) return std::unexpected(std::move(fallback.error()));
      // Fills the empty optional in place, so that the double dereference below holds on both
      // paths.
      value->emplace(std::move(*fallback));
    }
    const CallResult result = CallResult::scalar(std::move(**value));
    if (auto bound = bind_call_result(context.variables, row, binding, result, out); !bound)
      return std::unexpected(std::move(bound.error()));
  }
  return out;
}

std::expected<std::vector<Row>, QueryEngineError> eval_ground(ExecContext& context,
                                                              std::span<const Term> args,
                                                              const BindingForm& binding,
                                                              std::vector<Row> rows) {
  // Needed even for a constant such as 1, because the conversion is handed a database; without one
  // the call fails.
  auto db = some_database(context);
  if (!db) return std::unexpected(std::move(db.error()));
  if (args.size() != 1 || !args[0].is_constant())
    return std::unexpected(QueryEngineError::arity("ground takes one constant"));
  // Converted once and shared by all rows, since it depends on the constant and the binding form
  // but not on the row.
  auto result = ground_result(*args[0].constant_value(), binding, *db);
  if (!result) return std::unexpected(std::move(result.error()));
  std::vector<Row> out;
  for (const Row& row : rows) {
    if (auto bound = bind_call_result(context.variables, row, binding, *result, out); !bound)
      return std::unexpected(std::move(bound.error()));
  }
  return out;
}

// The first argument is a source only if it is a constant symbol that starts with "$". `$old ?e
// :name` gives the database of $old and the rest `?e :name`; `?e :name` gives the default database
// and all arguments. A named source that is unknown or null is an error and does not fall back to
// the default.
std::expected<std::pair<const db::Db*, std::span<const Term>>, QueryEngineError>
resolve_source_argument(const ExecContext& context, std::span<const Term> args) {
  if (!args.empty()) {
    const EdnValue* c = args[0].constant_value();
    if (c != nullptr && c->is(EdnKind::Symbol) && c->as_symbol().starts_with("$")) {
      const auto source = context.sources.find(c->as_symbol());
      if (source == context.sources.end() || source->second == nullptr)
        return std::unexpected(QueryEngineError::unknown_source(std::string(c->as_symbol())));
      return std::pair{source->second, args.subspan(1)};
    }
  }
  auto db = some_database(context);
  if (!db) return std::unexpected(std::move(db.error()));
  return std::pair{*db, args};
}

// Only constants are accepted, so the attribute is the same for all rows and can be resolved once.
// A number is taken as the id without a lookup in `db`, so the schema may have no entry for it; a
// keyword must be a known ident.
std::expected<EntityId, QueryEngineError> resolve_attribute_argument(const db::Db& db,
                                                                     const Term& term) {
  const EdnValue* c = term.constant_value();
  if (c == nullptr)
    return std::unexpected(QueryEngineError::type("attribute argument must be a constant"));
  if (const auto n = attribute_number(*c)) return *n;
  if (c->is(EdnKind::Keyword)) {
    if (const auto id = ident_of(db, c->as_keyword())) return *id;
    return std::unexpected(QueryEngineError::unknown_ident(c->as_keyword()));
  }
  return std::unexpected(QueryEngineError::type(render_message("bad attribute argument {}", *c)));
}

// Keeps two outcomes apart: an unbound variable or _ is an error, while an empty optional says
// that the argument names no entity. The view matters only for constants, whose resolution may
// need it.
std::expected<std::optional<EntityId>, QueryEngineError> resolve_entity_argument(
    const db::Db& db, const ProtectionView& view, const VariableTable& table, const Row& row,
    const Term& term) {
  if (const auto* name = term.variable_name()) {
    const DatomValue* value = nullptr;
    // A name the table lacks and a variable this row leaves unset both end as a null value, and so
    // as the same error.
    if (const auto id = table.find(*name)) value = row.get(*id);
    if (value == nullptr) return std::unexpected(QueryEngineError::unbound_variable(*name));
    return entity_id_of(*value);
  }
  if (term.is_blank())
    return std::unexpected(QueryEngineError::parse("entity argument cannot be _"));
  return resolve_entity_constant(db, view, *term.constant_value());
}

// The first value is the first in index key order. If an attribute holds 1 and 2 and the view
// hides 1, the result is 2; it is empty only when no value is left to show.
std::expected<std::optional<DatomValue>, QueryEngineError> first_visible_value(
    const ExecContext& context, const db::Db& db, EntityId entity, EntityId attribute) {
  const std::string prefix =
      core::index_key_prefix(core::IndexKind::Eavt, entity, attribute, std::nullopt);
  for (auto cursor = db::scan_index_prefix(db, core::IndexKind::Eavt, prefix);
       cursor.valid() && cursor.key().starts_with(prefix); cursor.next()) {
    // The attribute goes before the entity here, the reverse of this function's own parameters.
    // Both are EntityId, so the compiler would not notice a swap.
    auto shown = present_datom_value(context, db, attribute, entity, cursor.value()->v);
    // An error or a visible value ends the scan; only a hidden value lets it go on to the next
    // key.
    if (!shown || *shown) return shown;
  }
  return std::nullopt;
}

}  // namespace tavoro::query
