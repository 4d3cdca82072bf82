/*
 * Gathers the variable names of a query and its rules and numbers them. The collectors append
 * names with repeats to one list, walking nested clauses recursively, and the table then sorts the
 * list and removes duplicates. A variable's id is its position in that order, so ids have meaning
 * only with the table they came from.
 */
#include "tavoro/query/exec/variable_table.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <variant>

namespace tavoro::query {

namespace {

void add_term(const Term& term, std::vector<std::string>& out) {
  if (const auto* name = term.variable_name()) out.push_back(*name);
}

void add_terms(const std::vector<Term>& terms, std::vector<std::string>& out) {
  for (const auto& term : terms)
    add_term(term, out);
}

void add_names(const std::vector<std::string>& names, std::vector<std::string>& out) {
  out.insert(out.end(), names.begin(), names.end());
}

// An empty target binds nothing and so needs no id.
void add_targets(const std::vector<BindingTarget>& targets, std::vector<std::string>& out) {
  for (const auto& target : targets) {
    if (target) out.push_back(*target);
  }
}

void add_binding(const BindingForm& binding, std::vector<std::string>& out) {
  if (const auto* scalar = std::get_if<BindingForm::Scalar>(&binding.node)) {
    out.push_back(scalar->var);
  } else if (const auto* tuple = std::get_if<BindingForm::Tuple>(&binding.node)) {
    add_targets(tuple->targets, out);
  } else if (const auto* coll = std::get_if<BindingForm::Coll>(&binding.node)) {
    if (coll->target) out.push_back(*coll->target);
  } else {
    add_targets(std::get<BindingForm::Rel>(binding.node).targets, out);
  }
}

// Nesting is bounded by the parser (kMaxClauseNesting), so the recursion is too.
void add_clause(const Clause& clause, std::vector<std::string>& out) {
  if (const auto* p = std::get_if<Clause::DataPattern>(&clause.node)) {
    for (const Term* term : {&p->e, &p->a, &p->v, &p->tx, &p->added})
      add_term(*term, out);
  } else if (const auto* pred = std::get_if<Clause::Predicate>(&clause.node)) {
    add_terms(pred->args, out);
  } else if (const auto* fn = std::get_if<Clause::Function>(&clause.node)) {
    add_terms(fn->args, out);
    add_binding(fn->binding, out);
  } else if (const auto* neg = std::get_if<Clause::Not>(&clause.node)) {
    // Join variables are added on their own, as nothing here requires them to occur in the body;
    // repeats do no harm.
    if (neg->join_vars) add_names(*neg->join_vars, out);
    collect_clause_variables(neg->body, out);
  } else if (const auto* alt = std::get_if<Clause::Or>(&clause.node)) {
    if (alt->join_vars) add_names(*alt->join_vars, out);
    for (const auto& branch : alt->branches)
      collect_clause_variables(branch, out);
  } else {
    add_terms(std::get<Clause::RuleCall>(clause.node).args, out);
  }
}

}  // namespace

// Names ?b, ?a, ?b become ?a with id 0 and ?b with id 1. The sort must come first, because
// std::unique removes only neighbouring duplicates and find does a binary search.
VariableTable::VariableTable(std::vector<std::string> names) : names_(std::move(names)) {
  // std::string orders by char_traits<char>, which compares as unsigned bytes.
  std::sort(names_.begin(), names_.end());
  names_.erase(std::unique(names_.begin(), names_.end()), names_.end());
  // VarId is cast from a position in find, so the number of names is held to what 32 bits can
  // count.
  if (names_.size() > UINT32_MAX) throw std::length_error("too many query variables");
}

// lower_bound gives the first name not less than `name`, which may be a different one, hence the
// comparison after the end check.
std::optional<VarId> VariableTable::find(std::string_view name) const noexcept {
  const auto it = std::lower_bound(names_.begin(), names_.end(), name);
  if (it == names_.end() || *it != name) return std::nullopt;
  return static_cast<VarId>(it - names_.begin());
}

// Names the table does not know are left out, so the result can be shorter than `names` and its
// positions need not match. Order and repeats are kept.
std::vector<VarId> variable_ids(const VariableTable& table, std::span<const std::string> names) {
  std::vector<VarId> ids;
  ids.reserve(names.size());
  for (const auto& name : names) {
    if (const auto id = table.find(name)) ids.push_back(*id);
  }
  return ids;
}

// Calls add_clause, which calls back here for the bodies of Not and the branches of Or.
void collect_clause_variables(std::span<const Clause> clauses, std::vector<std::string>& out) {
  for (const auto& clause : clauses)
    add_clause(clause, out);
}

// The query and all given rules share one table, whether or not a rule is called, so a name used
// in two rules has a single id. Every place that can introduce a name has to be collected here,
// since find returns nothing for a name left out.
VariableTable query_variable_table(const ParsedQuery& query, std::span<const Rule> rules) {
  std::vector<std::string> names;
  for (const auto& element : find_elements(query.find_spec))
    names.push_back(element.variable());
  add_names(query.with_vars, names);
  for (const auto& binding : query.in_bindings) {
    for (const auto& name : in_binding_variables(binding))
      names.push_back(name);
  }
  collect_clause_variables(query.where_clauses, names);
  for (const auto& rule : rules) {
    add_names(rule.required, names);
    add_names(rule.vars, names);
    collect_clause_variables(rule.body, names);
  }
  return VariableTable(std::move(names));
}

}  // namespace tavoro::query
