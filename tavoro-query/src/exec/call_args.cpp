/*
 * Turns the terms of a call into the values it is made with. CallArgs does the work that does not
 * depend on a row once, in its constructor: it looks variables up in the table and converts
 * constants; resolve and resolve_longs then read one row at a time. Failures met while planning
 * are stored and come out only when a row is resolved, so a call with no rows reports none. The
 * remaining functions are a one-row form of the same work, conversions for grounding, and a lookup
 * of variables by name.
 */
#include "tavoro/query/exec/call_args.hpp"

#include "tavoro/core/message.hpp"
#include "tavoro/query/query_values.hpp"

namespace tavoro::query {

using core::DatomValue;
using core::EdnValue;
using core::render_message;

namespace {

// The value `row` binds to `name`, or UnboundVariable with the name.
std::expected<DatomValue, QueryEngineError> bound_value(const std::string& name, const Row& row,
                                                        const VariableTable& table) {
  if (const auto id = table.find(name)) {
    if (const DatomValue* value = row.get(*id)) return *value;
  }
  return std::unexpected(QueryEngineError::unbound_variable(name));
}

// Without a database no conversion is tried, so every constant then fails as a bad call argument,
// whatever its kind.
std::expected<DatomValue, QueryEngineError> constant_argument(const EdnValue& constant,
                                                              const db::Db* db) {
  std::optional<DatomValue> value;
  if (db != nullptr) value = edn_to_value(db, constant);
  if (!value)
    return std::unexpected(
        QueryEngineError::type(render_message("bad call argument {}", constant)));
  return std::move(*value);
}

}  // namespace

CallArgs::CallArgs(std::span<const Term> args, const VariableTable& table, const db::Db* db) {
  args_.reserve(args.size());
  for (const Term& term : args) {
    Arg& arg = args_.emplace_back();
    if (const auto* name = term.variable_name()) {
      // A pointer, not a copy: the name it points at must outlive this object, since resolve reads
      // it for the error text.
      arg.name = name;
      // Stays empty when the table lacks the name; resolve reports that just like a row that holds
      // no value for the variable.
      arg.var = table.find(*name);
    } else if (term.is_blank()) {
      arg.fixed = std::unexpected(QueryEngineError::parse("call arguments cannot be _"));
    } else {
      arg.fixed = constant_argument(*term.constant_value(), db);
    }
  }
}

std::expected<void, QueryEngineError> CallArgs::resolve(const Row& row,
                                                        std::vector<DatomValue>& values) const {
  // The caller's vector is reused from row to row. After a failure it holds the arguments before
  // the failing one, so it is of use only on success.
  values.clear();
  for (const Arg& arg : args_) {
    if (arg.name == nullptr) {
      if (!arg.fixed) return std::unexpected(arg.fixed.error());
      values.push_back(*arg.fixed);
      continue;
    }
    const DatomValue* value = arg.var ? row.get(*arg.var) : nullptr;
    if (value == nullptr) return std::unexpected(QueryEngineError::unbound_variable(*arg.name));
    values.push_back(*value);
  }
  return {};
}

// False is not an error: it says that some argument is unbound, unconverted or not a long, or that
// `out` has the wrong length. The caller then turns to resolve for the values or the failure.
// `out` may be partly written by that time.
bool CallArgs::resolve_longs(const Row& row, std::span<std::int64_t> out) const noexcept {
  if (out.size() != args_.size()) return false;
  for (std::size_t i = 0; i < args_.size(); ++i) {
    const Arg& arg = args_[i];
    const DatomValue* value = nullptr;
    if (arg.name != nullptr) {
      value = arg.var ? row.get(*arg.var) : nullptr;
    } else if (arg.fixed) {
      value = &*arg.fixed;
    }
    if (value == nullptr || !value->is(core::DatomKind::Long)) return false;
    out[i] = value->as_long();
  }
  return true;
}

std::expected<std::vector<DatomValue>, QueryEngineError> resolve_call_args(
    std::span<const Term> args, const Row& row, const VariableTable& table, const db::Db* db) {
  std::vector<DatomValue> values;
  values.reserve(args.size());
  if (auto resolved = CallArgs(args, table, db).resolve(row, values); !resolved)
    return std::unexpected(std::move(resolved.error()));
  return values;
}

std::expected<DatomValue, QueryEngineError> ground_value(const EdnValue& member, const db::Db* db) {
  auto value = edn_to_value(db, member);
  if (!value)
    return std::unexpected(QueryEngineError::type(render_message("cannot ground {}", member)));
  return std::move(*value);
}

std::expected<std::vector<Tuple>, QueryEngineError> ground_rows(std::span<const EdnValue> elements,
                                                                const db::Db* db) {
  std::vector<Tuple> tuples;
  tuples.reserve(elements.size());
  for (const auto& element : elements) {
    // Tuples keep the order of the elements. Their widths are not compared here, and one member
    // that cannot be converted fails the whole relation.
    if (!element.is(core::EdnKind::List) && !element.is(core::EdnKind::Vector)) {
      return std::unexpected(QueryEngineError::type("ground relation requires tuples"));
    }
    Tuple tuple;
    tuple.reserve(element.items().size());
    for (const auto& member : element.items()) {
      auto value = ground_value(member, db);
      if (!value) return std::unexpected(std::move(value.error()));
      tuple.push_back(std::move(*value));
    }
    tuples.push_back(std::move(tuple));
  }
  return tuples;
}

std::expected<std::vector<DatomValue>, QueryEngineError> lookup_bound_values(
    std::span<const std::string> names, const Row& row, const VariableTable& table) {
  std::vector<DatomValue> values;
  values.reserve(names.size());
  for (const auto& name : names) {
    auto value = bound_value(name, row, table);
    if (!value) return std::unexpected(std::move(value.error()));
    values.push_back(std::move(*value));
  }
  return values;
}

// A null attribute gives no type to convert to, so the value goes back unchanged.
DatomValue coerce_to_attribute_type(const core::Attribute* attribute, const DatomValue& value) {
  if (attribute == nullptr) return value;
  return coerce_value(value, attribute->value_type);
}

}  // namespace tavoro::query
