// not, not-join, or, or-join and the and branches of or.
#include "plan/clause_parser.hpp"

#include "tavoro/core/message.hpp"

namespace tavoro::query {

using core::EdnKind;
using core::EdnValue;

namespace plan {

namespace {

// The join variables of not-join and or-join and the elements after them. An absent or
// non-sequence first element fails with "<head> requires a variable vector".
struct JoinHead {
  std::vector<std::string> vars;
  // A view into the value being parsed, which must outlive it; `vars` owns its strings.
  std::span<const EdnValue> rest;
};

// For (not-join [?e] [?e :a]) `rest` arrives starting at [?e]; the result holds ?e and a span
// starting at [?e :a].
Parsed<JoinHead> parse_join_head(std::string_view head, std::span<const EdnValue> rest) {
  if (rest.empty() || !is_list_or_vector(rest.front())) {
    return parse_failure(core::render_message("{} requires a variable vector", head));
  }
  auto vars = parse_each(rest.front().items(), parse_variable);
  if (!vars) return std::unexpected(std::move(vars).error());
  return JoinHead{std::move(*vars), rest.subspan(1)};
}

// (and a b) gives a branch of two clauses, and any other value a branch of one. Both parse their
// clauses at the depth received, so an and adds no nesting level.
Parsed<OrBranch> parse_or_branch_at(const EdnValue& value, std::size_t depth) {
  if (value.is(EdnKind::List) && !value.items().empty() && value.items().front().is_symbol("and")) {
    const auto& items = value.items();
    return parse_each(items.begin() + 1, items.end(),
                      [depth](const EdnValue& v) { return parse_clause_at(v, depth); });
  }
  auto clause = parse_clause_at(value, depth);
  if (!clause) return std::unexpected(std::move(clause).error());
  OrBranch branch;
  branch.push_back(std::move(*clause));
  return branch;
}

}  // namespace

Parsed<Clause> parse_not_clause(std::string source, std::string_view head,
                                std::span<const EdnValue> rest, std::size_t depth) {
  // Absent for not, but present for not-join even if its vector is empty. clause_variables depends
  // on the difference to choose between the body and the declared names.
  std::optional<std::vector<std::string>> join_vars;
  if (head == "not-join") {
    auto join = parse_join_head(head, rest);
    if (!join) return std::unexpected(std::move(join).error());
    join_vars = std::move(join->vars);
    // Steps past the variable vector, which would otherwise be parsed as the first clause of the
    // body.
    rest = join->rest;
  }
  // The body counts as one level deeper: a not at depth 0 parses its clauses at depth 1, and
  // parse_clause_at refuses them past the limit.
  auto body = parse_each(rest.begin(), rest.end(),
                         [depth](const EdnValue& v) { return parse_clause_at(v, depth + 1); });
  if (!body) return std::unexpected(std::move(body).error());
  return Clause{Clause::Not{std::move(source), std::move(*body), std::move(join_vars)}};
}

// Works like parse_not_clause, except that each remaining element is a branch with its own clause
// list instead of a single clause.
Parsed<Clause> parse_or_clause(std::string source, std::string_view head,
                               std::span<const EdnValue> rest, std::size_t depth) {
  std::optional<std::vector<std::string>> join_vars;
  if (head == "or-join") {
    auto join = parse_join_head(head, rest);
    if (!join) return std::unexpected(std::move(join).error());
    join_vars = std::move(join->vars);
    rest = join->rest;
  }
  // The level is added once here, because parse_or_branch_at hands its depth on unchanged.
  auto branches = parse_each(rest.begin(), rest.end(), [depth](const EdnValue& v) {
    return parse_or_branch_at(v, depth + 1);
  });
  if (!branches) return std::unexpected(std::move(branches).error());
  return Clause{Clause::Or{std::move(source), std::move(*branches), std::move(join_vars)}};
}

}  // namespace plan

// Starts at depth 0, so it suits a branch that stands alone. Branches inside an or use
// parse_or_branch_at, which keeps count of the enclosing levels.
std::expected<OrBranch, QueryEngineError> parse_or_branch(const EdnValue& value) {
  return plan::parse_or_branch_at(value, 0);
}

}  // namespace tavoro::query
