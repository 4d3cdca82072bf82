// An extension that answers calls whose name is not a builtin. A query run may carry one in its
// options; the client backends never supply one.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "tavoro/core/datom_value.hpp"
#include "tavoro/query/exec/call_result.hpp"
#include "tavoro/query/query_error.hpp"

namespace tavoro::query {

class FunctionExtension {
 public:
  virtual ~FunctionExtension() = default;

  // Absent when the extension declines `name`; otherwise its result or its failure, which the
  // evaluator returns unchanged. Called on the query's thread; it must not re-enter the
  // evaluation.
  [[nodiscard]] virtual std::optional<std::expected<CallResult, QueryEngineError>> call(
      std::string_view name, std::span<const core::DatomValue> args) = 0;
};

}  // namespace tavoro::query
