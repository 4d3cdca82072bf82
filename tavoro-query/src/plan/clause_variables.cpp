// The variables a clause mentions, and the check that or branches agree on theirs.
#include <algorithm>

#include "plan/form.hpp"
#include "plan/variable_list.hpp"
#include "tavoro/query/plan/clause.hpp"

namespace tavoro::query {

namespace {

using plan::VariableList;

// Terms without a variable name add nothing. The pointer list lets a data pattern pass its
// separate members without copying them.
void add_terms(std::initializer_list<const Term*> terms, VariableList& out) {
  for (const Term* term : terms) {
    if (const auto* name = term->variable_name()) out.add(*name);
  }
}

void add_terms(const std::vector<Term>& terms, VariableList& out) {
  for (const auto& term : terms) {
    if (const auto* name = term.variable_name()) out.add(*name);
  }
}

// An empty target is a position that binds no variable.
void add_target(const BindingTarget& target, VariableList& out) {
  if (target) out.add(*target);
}

void add_binding(const BindingForm& binding, VariableList& out) {
  if (const auto* s = std::get_if<BindingForm::Scalar>(&binding.node)) {
    out.add(s->var);
  } else if (const auto* t = std::get_if<BindingForm::Tuple>(&binding.node)) {
    for (const auto& target : t->targets)
      add_target(target, out);
  } else if (const auto* c = std::get_if<BindingForm::Coll>(&binding.node)) {
    add_target(c->target, out);
  } else if (const auto* r = std::get_if<BindingForm::Rel>(&binding.node)) {
    for (const auto& target : r->targets)
      add_target(target, out);
  }
}

// Declared early because nested bodies make add_clauses and add_clause call each other.
void add_clause(const Clause& clause, VariableList& out);

void add_clauses(const std::vector<Clause>& clauses, VariableList& out) {
  for (const auto& clause : clauses)
    add_clause(clause, out);
}

// Appends to the caller's list through a reference, so nested clauses all collect into one list.
// Source names are not collected.
struct AddVisitor {
  VariableList& out;

  void operator()(const Clause::DataPattern& p) const {
    add_terms({&p.e, &p.a, &p.v, &p.tx, &p.added}, out);
  }
  void operator()(const Clause::Predicate& p) const { add_terms(p.args, out); }
  void operator()(const Clause::RuleCall& r) const { add_terms(r.args, out); }
  void operator()(const Clause::Function& f) const {
    add_terms(f.args, out);
    add_binding(f.binding, out);
  }
  void operator()(const Clause::Not& n) const {
    // The join variables are all that a not-join shows to the outside, so its body is not walked:
    // (not-join [?e] [?e :a ?x]) gives ?e but not ?x.
    if (n.join_vars) return out.add_all(*n.join_vars);
    add_clauses(n.body, out);
  }
  void operator()(const Clause::Or& o) const {
    // The same holds for or-join; a plain or contributes the variables of each branch.
    if (o.join_vars) return out.add_all(*o.join_vars);
    for (const auto& branch : o.branches)
      add_clauses(branch, out);
  }
};

void add_clause(const Clause& clause, VariableList& out) {
  std::visit(AddVisitor{out}, clause.node);
}

// Sorting makes the comparison in check_or independent of the order of mention: branches naming
// ?b, ?a and ?a, ?b both give ?a, ?b.
std::vector<std::string> branch_variable_set(const OrBranch& branch) {
  VariableList vars;
  add_clauses(branch, vars);
  auto names = std::move(vars).take();
  std::sort(names.begin(), names.end());
  return names;
}

// Together with check_or_branches this recurses through nested bodies, so an or at any depth is
// checked. The first failure ends the walk.
std::expected<void, QueryEngineError> check_all(const std::vector<Clause>& clauses) {
  for (const auto& clause : clauses) {
    if (auto checked = check_or_branches(clause); !checked) return checked;
  }
  return {};
}

std::expected<void, QueryEngineError> check_or(const Clause::Or& o) {
  // An or-join declares its variables, so its branches may mention different ones. In a plain or
  // each branch is compared with the first: (or [?e :a ?x] [?e :b ?y]) compares ?e, ?x with ?e, ?y
  // and fails.
  if (!o.join_vars && !o.branches.empty()) {
    const auto first = branch_variable_set(o.branches.front());
    for (std::size_t i = 1; i < o.branches.size(); ++i) {
      if (branch_variable_set(o.branches[i]) != first) {
        return plan::parse_failure("or branches must bind the same variables");
      }
    }
  }
  // Needed for or-join too, since one of its branches may contain a plain or whose own branches
  // disagree.
  for (const auto& branch : o.branches) {
    if (auto checked = check_all(branch); !checked) return checked;
  }
  return {};
}

}  // namespace

// Includes the variables of a negation although it binds none; plan_clauses leaves those out of
// its bound set itself.
std::vector<std::string> clause_variables(const Clause& clause) {
  VariableList vars;
  add_clause(clause, vars);
  return std::move(vars).take();
}

// Only not and or hold other clauses, so the remaining kinds pass without a look inside.
std::expected<void, QueryEngineError> check_or_branches(const Clause& clause) {
  if (const auto* n = std::get_if<Clause::Not>(&clause.node)) return check_all(n->body);
  if (const auto* o = std::get_if<Clause::Or>(&clause.node)) return check_or(*o);
  return {};
}

}  // namespace tavoro::query
