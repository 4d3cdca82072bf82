// The special forms of call clauses, evaluated with their own argument rules instead of as
// calls: missing? (a predicate), get-else and ground (functions), and the argument resolutions
// they share. Their reads of the database spend no fuel and count no visited datom.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "tavoro/core/datom_value.hpp"
#include "tavoro/core/entity_id.hpp"
#include "tavoro/db/db.hpp"
#include "tavoro/query/exec/exec_context.hpp"
#include "tavoro/query/exec/row.hpp"
#include "tavoro/query/plan/term.hpp"
#include "tavoro/query/query_error.hpp"

namespace tavoro::query {

// [(missing? $src? e attribute)]: the rows whose entity has no value of the attribute that the
// reader may see (rows whose entity argument names no entity are kept). The source, the count
// (Arity "missing? takes a source, entity, and attribute") and the attribute are checked once,
// before any row.
[[nodiscard]] std::expected<std::vector<Row>, QueryEngineError> eval_missing(
    ExecContext& context, std::span<const Term> args, std::vector<Row> rows);

// [(get-else $src? e attribute default) binding]: each row bound to the entity's first visible
// value of the attribute, else to the default: a variable's value as bound, or a constant
// converted and coerced to the attribute's type (Type "bad get-else default {}" when it has no
// typed form; Parse "get-else default cannot be _" for a blank). The default is examined only
// for rows that need it. The source, the count (Arity "get-else takes a source, entity,
// attribute, and default") and the attribute are checked once, before any row.
[[nodiscard]] std::expected<std::vector<Row>, QueryEngineError> eval_get_else(
    ExecContext& context, std::span<const Term> args, const BindingForm& binding,
    std::vector<Row> rows);

// [(ground constant) binding]: the constant's value bound into every row: a scalar for a scalar
// binding, a collection of the elements of a list or vector for a tuple or collection binding,
// a relation of its tuples for a relation binding (Type "cannot ground {}" for a constant or
// element without a typed form, or a non-list constant where elements are needed). Needs some
// source (UnknownSource $) and exactly one constant argument (Arity "ground takes one
// constant"); the result is computed once, before any row.
[[nodiscard]] std::expected<std::vector<Row>, QueryEngineError> eval_ground(
    ExecContext& context, std::span<const Term> args, const BindingForm& binding,
    std::vector<Row> rows);

// The database an optional leading $-symbol names, and the arguments after it; without one, the
// default database and all arguments. Fails with UnknownSource (the symbol's text, or $ when
// the context has no source at all).
[[nodiscard]] std::expected<std::pair<const db::Db*, std::span<const Term>>, QueryEngineError>
resolve_source_argument(const ExecContext& context, std::span<const Term> args);

// The attribute id a constant names: a non-negative long, bare or inside #eid, or a keyword's
// ident (UnknownIdent when it names none). The attribute need not exist in the schema. Fails
// with Type "attribute argument must be a constant" for a variable or blank, and Type "bad
// attribute argument {}" for any other constant.
[[nodiscard]] std::expected<core::EntityId, QueryEngineError> resolve_attribute_argument(
    const db::Db& db, const Term& term);

// The entity an argument names for `row`: a bound ref's id or non-negative long's number (none
// for any other value), or a constant resolved by resolve_entity_constant. Fails with
// UnboundVariable when the row does not bind the variable, and Parse "entity argument cannot be
// _" for a blank.
[[nodiscard]] std::expected<std::optional<core::EntityId>, QueryEngineError>
resolve_entity_argument(const db::Db& db, const ProtectionView& view, const VariableTable& table,
                        const Row& row, const Term& term);

// The first value of (entity, attribute) in value order that the context's reader may see,
// hidden values skipped; absent when none remains. Fails as present_datom_value. Spends no fuel.
[[nodiscard]] std::expected<std::optional<core::DatomValue>, QueryEngineError> first_visible_value(
    const ExecContext& context, const db::Db& db, core::EntityId entity, core::EntityId attribute);

}  // namespace tavoro::query
