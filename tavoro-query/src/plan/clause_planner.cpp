/*
 * Orders clauses greedily by estimated cost. Each round prices every unplaced clause against the
 * variables bound so far, places the cheapest and adds its variables to the bound set, which can
 * make the remaining clauses cheaper. A cost is a class followed by an estimate: ready calls are
 * class 0, data patterns 1, rule calls 2, and everything else 3.
 */
#include "tavoro/query/plan/clause_planner.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <variant>

#include "tavoro/db/db_indexes.hpp"
#include "tavoro/db/idents.hpp"

namespace tavoro::query {

namespace {

constexpr ClauseCost kReadyCall{0, 0};
constexpr ClauseCost kRuleCall{2, 0};
constexpr ClauseCost kLast{3, 0};
// Behind every other class-3 clause (see clause_cost).
constexpr ClauseCost kUnreadyNot{3, 1};

// A constant counts as bound because its value is known before the clause runs. A term that is
// neither a constant nor a variable counts as unbound.
bool term_bound(const Term& term, const BoundSet& bound) {
  if (term.is_constant()) return true;
  const auto* name = term.variable_name();
  return name != nullptr && bound.contains(*name);
}

// Unlike term_bound, this is false for a constant: pattern_cost uses it to single out attributes
// known only at run time, and resolves constant ones itself.
bool variable_bound(const Term& term, const BoundSet& bound) {
  const auto* name = term.variable_name();
  return name != nullptr && bound.contains(*name);
}

// Only unbound variables hold a call back, so one without arguments is ready at once. A Function's
// binding is not part of `args`, so its unbound outputs do not delay it.
ClauseCost call_cost(const std::vector<Term>& args, const BoundSet& bound) {
  const bool ready = std::all_of(args.begin(), args.end(), [&bound](const Term& term) {
    return !term.is_variable() || bound.contains(*term.variable_name());
  });
  return ready ? kReadyCall : kLast;
}

bool all_bound(const std::vector<std::string>& names, const BoundSet& bound) {
  return std::all_of(names.begin(), names.end(),
                     [&bound](const std::string& name) { return bound.contains(name); });
}

// The attribute a constant in the attribute position names, if any.
std::optional<std::uint64_t> constant_attribute(const db::Db& db, const core::EdnValue& value) {
  if (value.is(core::EdnKind::Keyword)) {
    if (!db.idents) return std::nullopt;
    const auto id = db::lookup_ident(*db.idents, value.as_keyword());
    if (!id) return std::nullopt;
    return id->value;
  }
  const core::EdnValue* number = &value;
  // An attribute may be given as a plain number or as one tagged "eid". A negative number yields
  // no attribute, since the cast below would wrap it to a huge id.
  if (value.is(core::EdnKind::Tagged) && value.tag() == "eid") number = &value.tagged_value();
  if (!number->is(core::EdnKind::Long) || number->as_long() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(number->as_long());
}

ClauseCost pattern_cost(const Clause::DataPattern& pattern, const BoundSet& bound,
                        const SourceMap& sources) {
  const auto source = sources.find(pattern.source);
  // Without a database there are no statistics, so the pattern gets the largest estimate in its
  // class: last among data patterns, yet still ahead of rule calls.
  if (source == sources.end() || source->second == nullptr) return {1, UINT64_MAX};
  const db::Db& db = *source->second;
  const db::PlannerStats& stats = db::planner_stats(db);
  if (variable_bound(pattern.a, bound)) {
    // The attribute is known only at run time: assume the average attribute.
    const std::uint64_t attrs = std::max<std::uint64_t>(1, stats.per_attr.size());
    // With 1000 datoms over 10 attributes the estimate is 100. The inner max prevents a division
    // by zero when no attribute has statistics; the outer one keeps the estimate at 1 or more.
    return {1, std::max<std::uint64_t>(1, stats.total_datoms / attrs)};
  }
  // Stays empty when the attribute is not a constant, or is one that resolves to no id; the
  // estimate then has no attribute to go by.
  std::optional<std::uint64_t> attribute;
  if (const auto* constant = pattern.a.constant_value())
    attribute = constant_attribute(db, *constant);
  return {1, db::estimate_datoms(stats, term_bound(pattern.e, bound), attribute,
                                 term_bound(pattern.v, bound))};
}

// `variables` are the clause's variables (clause_variables), computed once by the caller.
ClauseCost cost_of(const Clause& clause, const std::vector<std::string>& variables,
                   const BoundSet& bound, const SourceMap& sources) {
  return std::visit(
      [&](const auto& node) -> ClauseCost {
        using Node = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<Node, Clause::DataPattern>) {
          return pattern_cost(node, bound, sources);
        } else if constexpr (std::is_same_v<Node, Clause::Predicate> ||
                             std::is_same_v<Node, Clause::Function>) {
          return call_cost(node.args, bound);
        } else if constexpr (std::is_same_v<Node, Clause::RuleCall>) {
          return kRuleCall;
        } else if constexpr (std::is_same_v<Node, Clause::Not>) {
          // An unready negation costs more than any other kind of clause, so it is chosen only
          // when nothing but unready negations remains.
          return all_bound(variables, bound) ? kLast : kUnreadyNot;
        } else {
          return kLast;
        }
      },
      clause.node);
}

}  // namespace

ClauseCost clause_cost(const Clause& clause, const BoundSet& bound, const SourceMap& sources) {
  const bool is_not = std::holds_alternative<Clause::Not>(clause.node);
  // cost_of reads the variable list only for Not, so other clauses skip the work of collecting it.
  return cost_of(clause, is_not ? clause_variables(clause) : std::vector<std::string>{}, bound,
                 sources);
}

// The result points into `clauses`, so that storage must stay alive and unmoved while the order is
// in use. `bound` is a copy that grows here; the caller's set does not change.
std::vector<const Clause*> plan_clauses(std::span<const Clause> clauses, BoundSet bound,
                                        const SourceMap& sources) {
  std::vector<std::vector<std::string>> variables;
  variables.reserve(clauses.size());
  for (const auto& clause : clauses)
    variables.push_back(clause_variables(clause));

  // Positions not yet placed, always in written order, so the first of equal costs wins.
  std::vector<std::size_t> remaining(clauses.size());
  for (std::size_t i = 0; i < remaining.size(); ++i)
    remaining[i] = i;

  std::vector<const Clause*> order;
  order.reserve(clauses.size());
  // For [(> ?a 5)] written before [?e :age ?a] with nothing bound, the predicate costs {3, 0} and
  // the pattern is class 1, so the pattern goes first. That binds ?a, and the predicate then costs
  // {0, 0}.
  while (!remaining.empty()) {
    std::size_t best = 0;
    ClauseCost best_cost;
    for (std::size_t r = 0; r < remaining.size(); ++r) {
      const std::size_t i = remaining[r];
      const ClauseCost cost = cost_of(clauses[i], variables[i], bound, sources);
      // The first candidate is taken unconditionally because best_cost holds no computed cost yet.
      if (r == 0 || cost < best_cost) {
        best = r;
        best_cost = cost;
      }
    }
    const std::size_t chosen = remaining[best];
    // Erasing in place keeps the other positions ascending, which the tie rule depends on;
    // swapping with the last element would break it.
    remaining.erase(remaining.begin() + static_cast<std::ptrdiff_t>(best));
    order.push_back(&clauses[chosen]);
    // A negation binds nothing: the rows it keeps are those it found no match for.
    if (!std::holds_alternative<Clause::Not>(clauses[chosen].node)) {
      bound.insert(variables[chosen].begin(), variables[chosen].end());
    }
  }
  return order;
}

}  // namespace tavoro::query
