/*
 * Sends one clause value to the parser for its form: a list is a logic clause or a rule call, a
 * vector led by a list is a predicate or function, and any other vector is a data pattern. Bodies
 * nested in logic clauses come back through parse_clause_at with a larger depth, so that function
 * alone enforces the nesting limit.
 */
#include "plan/clause_parser.hpp"

#include "tavoro/core/message.hpp"

namespace tavoro::query {

using core::EdnKind;
using core::EdnValue;

namespace plan {

namespace {

// Takes a leading $-symbol off `items` and returns the source it names, "$" when none is written.
std::string take_source(std::span<const EdnValue>& items) {
  if (items.empty() || !is_source_symbol(items.front())) return "$";
  std::string source(items.front().as_symbol());
  // The span is the caller's own view, so afterwards its index 0 is the head symbol or the first
  // pattern position, whether or not a source was written.
  items = items.subspan(1);
  return source;
}

Parsed<Clause> parse_list_clause(const EdnValue& value, std::size_t depth) {
  std::span<const EdnValue> items = value.items();
  std::string source = take_source(items);
  if (items.empty()) return parse_failure("empty list clause");
  if (!items.front().is(EdnKind::Symbol)) {
    return parse_failure("list clause must start with a symbol");
  }
  const std::string_view head = items.front().as_symbol();
  const auto rest = items.subspan(1);
  if (head == "not" || head == "not-join") {
    return parse_not_clause(std::move(source), head, rest, depth);
  }
  if (head == "or" || head == "or-join") {
    return parse_or_clause(std::move(source), head, rest, depth);
  }
  // An (and …) written directly as an or branch is unpacked by parse_or_branch_at and never
  // arrives here. Without this check, one found elsewhere would become a rule call named "and".
  if (head == "and") return parse_failure("(and \u2026) is only valid inside or");
  std::vector<Term> args;
  args.reserve(rest.size());
  for (const auto& arg : rest)
    args.push_back(parse_term(arg));
  return Clause{Clause::RuleCall{std::string(head), std::move(args)}};
}

Parsed<Clause> parse_data_pattern(const EdnValue& value) {
  std::span<const EdnValue> items = value.items();
  std::string source = take_source(items);
  if (items.empty() || items.size() > 5) {
    return parse_failure("data pattern takes one to five positions");
  }
  // Positions the pattern leaves out stay Blank: [?e :name] fills the first two and leaves three
  // Blank.
  Term positions[5] = {
      {Term::Blank{}}, {Term::Blank{}}, {Term::Blank{}}, {Term::Blank{}}, {Term::Blank{}}};
  for (std::size_t i = 0; i < items.size(); ++i)
    positions[i] = parse_term(items[i]);
  return Clause{Clause::DataPattern{std::move(source), std::move(positions[0]),
                                    std::move(positions[1]), std::move(positions[2]),
                                    std::move(positions[3]), std::move(positions[4])}};
}

}  // namespace

Parsed<Clause> parse_clause_at(const EdnValue& value, std::size_t depth) {
  // A top-level clause has depth 0, and a depth equal to kMaxClauseNesting still passes. Testing
  // before the recursion bounds the stack that deeply nested input can use.
  if (depth > kMaxClauseNesting) return parse_failure("clauses nest too deeply");
  if (value.is(EdnKind::List)) return parse_list_clause(value, depth);
  if (value.is(EdnKind::Vector)) {
    const auto& items = value.items();
    // parse_call_clause relies on this non-empty test; an empty vector goes on to
    // parse_data_pattern, which rejects it.
    if (!items.empty() && items.front().is(EdnKind::List)) return parse_call_clause(value);
    return parse_data_pattern(value);
  }
  return parse_failure(core::render_message("bad clause {}", value));
}

}  // namespace plan

std::expected<Clause, QueryEngineError> parse_clause(const EdnValue& value) {
  return plan::parse_clause_at(value, 0);
}

}  // namespace tavoro::query
