/*
 * Turns a vector clause that starts with a call into a Predicate or a Function. The elements after
 * the call decide: [(f ?x)] is a Predicate, [(f ?x) ?y] is a Function whose binding is ?y, and
 * more than one extra element fails.
 */
#include "plan/clause_parser.hpp"

namespace tavoro::query::plan {

using core::EdnKind;
using core::EdnValue;

// Reads the front element unchecked, so the caller must pass a non-empty vector that starts with a
// list, as parse_clause_at does.
Parsed<Clause> parse_call_clause(const EdnValue& value) {
  const auto& items = value.items();
  const auto& call = items.front().items();
  if (call.empty()) return parse_failure("empty call clause");
  if (!call.front().is(EdnKind::Symbol)) return parse_failure("call must start with a symbol");
  std::string name(call.front().as_symbol());
  std::vector<Term> args;
  args.reserve(call.size() - 1);
  for (auto it = call.begin() + 1; it != call.end(); ++it)
    args.push_back(parse_term(*it));

  if (items.size() == 1) return Clause{Clause::Predicate{std::move(name), std::move(args)}};
  if (items.size() > 2) return parse_failure("function clause takes one binding form");
  auto binding = parse_binding_form(items[1]);
  if (!binding) return std::unexpected(std::move(binding).error());
  return Clause{Clause::Function{std::move(*binding), std::move(name), std::move(args)}};
}

}  // namespace tavoro::query::plan
