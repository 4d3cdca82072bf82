// The state of one query evaluation: the bound databases, the rules, the variable table, the
// fuel, the rule memo and the cancellation flag.
//
// The driver creates one context per run with new_exec_context, sets the fuel, the extension,
// the protection view and the cancellation flag, hands it to the evaluator with the first rows,
// and reads datoms_visited when evaluation ends. A context belongs to one run on one thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tavoro/db/db.hpp"
#include "tavoro/query/exec/function_extension.hpp"
#include "tavoro/query/exec/protection_view.hpp"
#include "tavoro/query/exec/rule_memo.hpp"
#include "tavoro/query/exec/source_map.hpp"
#include "tavoro/query/exec/variable_table.hpp"
#include "tavoro/query/plan/rule.hpp"
#include "tavoro/query/query_error.hpp"

namespace tavoro::query {

// Rule name to its definitions in rule-set order.
using RuleTable = std::map<std::string, std::vector<Rule>, std::less<>>;

// Fuel that never runs out.
inline constexpr std::uint64_t kUnlimitedFuel = UINT64_MAX;

struct ExecContext {
  // Answers calls that are not builtins; null unless the query options carry one.
  std::shared_ptr<FunctionExtension> function_extension;
  // Used only to present datom values and to test attribute visibility.
  ProtectionView protection_view;
  SourceMap sources;
  RuleTable rules;
  // Datoms yielded by data-pattern scans so far; only grows.
  std::uint64_t datoms_visited = 0;
  // Only shrinks; kUnlimitedFuel means no limit.
  std::uint64_t fuel_left = kUnlimitedFuel;
  RuleMemo memo;
  // Set when a rule evaluation inserts a tuple the memo did not hold; reset only by the
  // outermost rule call's fixpoint loop.
  bool changed = false;
  // Every variable of the query and its rules; rows are indexed by its ids.
  VariableTable variables;
  // Set from another thread when the caller gives up on the run; null when it cannot be
  // cancelled. Checked wherever fuel is charged.
  std::shared_ptr<const std::atomic<bool>> cancel;

  // True once the cancellation flag is set.
  [[nodiscard]] bool cancelled() const noexcept {
    return cancel && cancel->load(std::memory_order_relaxed);
  }

  // Charges one datom reached by a scan: fails with FuelExhausted when no fuel is left (or the
  // run is cancelled), else takes one unit and counts the datom as visited. Inline, as scans
  // charge every datom they reach.
  [[nodiscard]] std::expected<void, QueryEngineError> charge_datom() {
    // charge_pass fails in the same cases, with the failure to report.
    if (fuel_left == 0 || cancelled()) return charge_pass();
    --fuel_left;
    ++datoms_visited;
    return {};
  }
  // Charges `count` datoms at once, exactly as `count` calls of charge_datom would: when fewer
  // units are left, they are all taken and the charge fails.
  [[nodiscard]] std::expected<void, QueryEngineError> charge_datoms(std::uint64_t count) {
    if (count == 0 || count > fuel_left || cancelled()) return charge_short(count);
    fuel_left -= count;
    datoms_visited += count;
    return {};
  }
  // charge_datoms when `count` is 0, the fuel cannot cover it or the run is cancelled.
  [[nodiscard]] std::expected<void, QueryEngineError> charge_short(std::uint64_t count);
  // Charges one changed pass of the outermost rule loop: fails as charge_datom does, else takes
  // one unit.
  [[nodiscard]] std::expected<void, QueryEngineError> charge_pass();
};

// A context over `sources` (taken as they are) and `rules` (each appended to the definitions of
// its name, in input order), rows numbered by `variables`; no datoms visited, unlimited fuel, an
// empty memo, `changed` false, no extension, no protection view, no cancellation. Never fails.
[[nodiscard]] ExecContext new_exec_context(SourceMap sources, std::vector<Rule> rules,
                                           VariableTable variables);

[[nodiscard]] inline const db::Db* default_database(const ExecContext& context) noexcept {
  return default_database(context.sources);
}

}  // namespace tavoro::query
