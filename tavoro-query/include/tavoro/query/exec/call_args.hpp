// The argument conversions of the evaluator: call and rule arguments from a row, ground
// constants, bound values by name, and values coerced to an attribute's type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tavoro/core/datom_value.hpp"
#include "tavoro/core/edn.hpp"
#include "tavoro/core/schema_records.hpp"
#include "tavoro/db/db.hpp"
#include "tavoro/query/exec/call_result.hpp"
#include "tavoro/query/exec/row.hpp"
#include "tavoro/query/exec/variable_table.hpp"
#include "tavoro/query/plan/term.hpp"
#include "tavoro/query/query_error.hpp"

namespace tavoro::query {

// One typed value per argument, in order: a variable's value in `row` (UnboundVariable with its
// name when the row does not bind it), a constant converted against `db` (Type "bad call argument
// {}" with its EDN text when there is no database or it has no typed form); a blank fails with
// Parse "call arguments cannot be _". The first failure wins.
[[nodiscard]] std::expected<std::vector<core::DatomValue>, QueryEngineError> resolve_call_args(
    std::span<const Term> args, const Row& row, const VariableTable& table, const db::Db* db);

// The arguments of one call worked out once for the many rows it runs on: variables looked up
// in the table, constants converted. resolve() gives for each row what resolve_call_args gives.
class CallArgs {
 public:
  CallArgs(std::span<const Term> args, const VariableTable& table, const db::Db* db);

  // Replaces `values` by the row's arguments; the first failure wins, as in resolve_call_args.
  [[nodiscard]] std::expected<void, QueryEngineError> resolve(
      const Row& row, std::vector<core::DatomValue>& values) const;

  // The row's arguments written to `out` when there are exactly `out.size()` of them and every
  // one is a long (a constant converted, a variable the row binds); false otherwise, leaving
  // `out` unspecified, and resolve() tells what the arguments are.
  [[nodiscard]] bool resolve_longs(const Row& row, std::span<std::int64_t> out) const noexcept;

  // The number of arguments.
  [[nodiscard]] std::size_t size() const noexcept { return args_.size(); }

 private:
  struct Arg {
    // A variable: its name, and its id when the table has it.
    const std::string* name = nullptr;
    std::optional<VarId> var;
    // Anything else: the converted constant or why there is none.
    std::expected<core::DatomValue, QueryEngineError> fixed;
  };
  std::vector<Arg> args_;
};

// One member of a ground constant converted against `db`; Type "cannot ground {}" with the
// member's EDN text when it has no typed form.
[[nodiscard]] std::expected<core::DatomValue, QueryEngineError> ground_value(
    const core::EdnValue& member, const db::Db* db);

// One tuple per element of a ground relation: every element must be a list or vector (else Type
// "ground relation requires tuples"), its members converted as by ground_value.
[[nodiscard]] std::expected<std::vector<Tuple>, QueryEngineError> ground_rows(
    std::span<const core::EdnValue> elements, const db::Db* db);

// A copy of the value `row` binds to each name, in order; UnboundVariable with the first name
// it does not bind.
[[nodiscard]] std::expected<std::vector<core::DatomValue>, QueryEngineError> lookup_bound_values(
    std::span<const std::string> names, const Row& row, const VariableTable& table);

// `value` coerced to the attribute's value type; unchanged without an attribute (null).
[[nodiscard]] core::DatomValue coerce_to_attribute_type(const core::Attribute* attribute,
                                                        const core::DatomValue& value);

}  // namespace tavoro::query
