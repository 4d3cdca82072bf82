/*
 * Turns EDN forms into Rule values, going from rule set to rule to head and body. parse_rule_set
 * hands parse_rule to parse_each as the element parser; parse_rule gives the first element to
 * parse_head and the rest to parse_clause. Errors travel up as std::unexpected, so a caller gets a
 * complete result or the error.
 */
#include "plan/form.hpp"
#include "tavoro/query/plan/rule.hpp"

namespace tavoro::query {

using core::EdnKind;
using core::EdnValue;
using plan::parse_each;
using plan::parse_failure;

namespace {

// Fills name, required and vars from the head list.
std::expected<void, QueryEngineError> parse_head(const EdnValue& head, Rule& rule) {
  if (!head.is(EdnKind::List)) return parse_failure("rule head must be a list");
  const auto& items = head.items();
  if (items.empty()) return parse_failure("rule head requires a name");
  if (!items.front().is(EdnKind::Symbol)) return parse_failure("rule name must be a symbol");
  rule.name = items.front().as_symbol();
  // For `(reach [?a] ?b ?c)` this starts at `[?a]`: required becomes ?a, the iterator steps past
  // the vector, and vars becomes ?b and ?c. In `(reach ?b [?a])` the vector is read as an ordinary
  // variable and parse_variable rejects it.
  auto params = items.begin() + 1;
  // Only the element right after the name may be the vector of required variables.
  if (params != items.end() && params->is(EdnKind::Vector)) {
    auto required = parse_each(params->items(), parse_variable);
    if (!required) return std::unexpected(std::move(required).error());
    rule.required = std::move(*required);
    ++params;
  }
  auto vars = parse_each(params, items.end(), parse_variable);
  if (!vars) return std::unexpected(std::move(vars).error());
  rule.vars = std::move(*vars);
  return {};
}

}  // namespace

std::expected<Rule, QueryEngineError> parse_rule(const EdnValue& value) {
  if (!plan::is_list_or_vector(value)) return parse_failure("rule definition must be a vector");
  const auto& items = value.items();
  if (items.empty()) return parse_failure("rule definition requires a head");
  Rule rule;
  if (auto head = parse_head(items.front(), rule); !head) return std::unexpected(head.error());
  auto body = parse_each(items.begin() + 1, items.end(), parse_clause);
  if (!body) return std::unexpected(std::move(body).error());
  rule.body = std::move(*body);
  return rule;
}

std::expected<std::vector<Rule>, QueryEngineError> parse_rule_set(const EdnValue& value) {
  if (!plan::is_list_or_vector(value)) return parse_failure("rule set must be a vector");
  // parse_rule sees one element at a time, so rules sharing a name are not compared here.
  return parse_each(value.items(), parse_rule);
}

}  // namespace tavoro::query
