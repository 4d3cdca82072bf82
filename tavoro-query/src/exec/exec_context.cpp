#include "tavoro/query/exec/exec_context.hpp"

#include <utility>

namespace tavoro::query {

// A cancelled run ends as if its fuel had run out: the caller withdrew the budget. The caller
// that cancelled knows why, and reads `cancelled()` when it needs to tell the two apart.
std::expected<void, QueryEngineError> ExecContext::charge_short(std::uint64_t count) {
  if (count == 0) return {};
  if (cancelled()) return std::unexpected(QueryEngineError::fuel_exhausted());
  if (fuel_left < count) {
    datoms_visited += fuel_left;
    fuel_left = 0;
    return std::unexpected(QueryEngineError::fuel_exhausted());
  }
  fuel_left -= count;
  datoms_visited += count;
  return {};
}

std::expected<void, QueryEngineError> ExecContext::charge_pass() {
  if (fuel_left == 0 || cancelled()) return std::unexpected(QueryEngineError::fuel_exhausted());
  --fuel_left;
  return {};
}

ExecContext new_exec_context(SourceMap sources, std::vector<Rule> rules, VariableTable variables) {
  ExecContext context;
  context.sources = std::move(sources);
  for (auto& rule : rules) {
    auto& definitions = context.rules[rule.name];
    definitions.push_back(std::move(rule));
  }
  context.variables = std::move(variables);
  return context;
}

}  // namespace tavoro::query
