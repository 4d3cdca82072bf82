// Rule definitions: named conjunctions of clauses, passed to a query through the % binding and
// invoked by rule-call clauses.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "tavoro/core/edn.hpp"
#include "tavoro/query/plan/clause.hpp"
#include "tavoro/query/query_error.hpp"

namespace tavoro::query {

// [(name ?a ?b) clause...] or [(name [?r1 ?r2] ?a ?b) clause...]. The parameters in
// call-argument order are `required` (must be bound at the call) followed by `vars`.
struct Rule {
  std::string name;
  std::vector<std::string> required;
  std::vector<std::string> vars;
  std::vector<Clause> body;

  [[nodiscard]] std::size_t arity() const noexcept { return required.size() + vars.size(); }

  friend bool operator==(const Rule&, const Rule&) = default;
};

// A rule set: a list or vector of definitions, kept in written order (rules may share a name).
// Fails with Parse "rule set must be a vector" or the first definition's failure.
[[nodiscard]] std::expected<std::vector<Rule>, QueryEngineError> parse_rule_set(
    const core::EdnValue& value);

// One definition. Fails with Parse: "rule definition must be a vector", "rule definition
// requires a head", "rule head must be a list", "rule head requires a name", "rule name must be
// a symbol", the expected-variable message for a head parameter, or a body clause's message.
[[nodiscard]] std::expected<Rule, QueryEngineError> parse_rule(const core::EdnValue& value);

}  // namespace tavoro::query
