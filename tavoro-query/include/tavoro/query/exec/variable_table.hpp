// The variables of one query run, numbered once so that rows can be arrays instead of maps.
//
// Ids are the ranks of the names in byte order, so walking a row's slots in id order walks its
// variables in name order: rows compare without looking names up. The table is built once per
// run from every name the query and its rules mention, and does not change afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavoro/query/plan/clause.hpp"
#include "tavoro/query/plan/query.hpp"
#include "tavoro/query/plan/rule.hpp"

namespace tavoro::query {

// A variable's slot in every row of one run.
using VarId = std::uint32_t;

class VariableTable {
 public:
  VariableTable() = default;
  // The distinct names, each with its leading "?"; duplicates are folded.
  explicit VariableTable(std::vector<std::string> names);

  // The id of `name`, or absent when the run never mentions it.
  [[nodiscard]] std::optional<VarId> find(std::string_view name) const noexcept;
  // REQUIRES: id < size().
  [[nodiscard]] const std::string& name(VarId id) const { return names_.at(id); }
  [[nodiscard]] std::size_t size() const noexcept { return names_.size(); }
  // Every name in id order (ascending bytes).
  [[nodiscard]] std::span<const std::string> names() const noexcept { return names_; }

 private:
  std::vector<std::string> names_;  // sorted by bytes, no duplicates
};

// The ids of the listed names in their order; names the table does not hold are left out (no
// row of the run can bind them).
[[nodiscard]] std::vector<VarId> variable_ids(const VariableTable& table,
                                              std::span<const std::string> names);

// Every variable name that `query` and `rules` mention anywhere: find elements, :with, :in
// bindings, clauses at any depth (not-join and or-join bodies included, not only their join
// variables), function binding targets, rule heads and bodies.
[[nodiscard]] VariableTable query_variable_table(const ParsedQuery& query,
                                                 std::span<const Rule> rules);

// The names `clauses` mention at any depth, appended to `out` (duplicates possible).
void collect_clause_variables(std::span<const Clause> clauses, std::vector<std::string>& out);

}  // namespace tavoro::query
