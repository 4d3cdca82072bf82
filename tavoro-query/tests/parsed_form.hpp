// A compact text form of parsed clauses, queries and rules, so tests can state the expected
// structure in one line: variables print as themselves, blanks as _, constants as ' and their
// EDN text, records as a parenthesised tag and their fields.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "tavoro/core/edn.hpp"
#include "tavoro/query/plan/clause.hpp"
#include "tavoro/query/plan/query.hpp"
#include "tavoro/query/plan/rule.hpp"

namespace tavoro::query::testing {

// Tries variable, then blank, and takes what is left as a constant. The quote keeps constants
// apart from variables and blanks: the number 5 prints as '5.
inline std::string show(const Term& term) {
  if (const auto* name = term.variable_name()) return *name;
  if (term.is_blank()) return "_";
  return "'" + core::edn_to_string(*term.constant_value());
}

inline std::string show(const BindingTarget& target) {
  return target ? *target : "_";
}
// Lets the list helpers below take plain names as well as parsed records.
inline std::string show(const std::string& name) {
  return name;
}
// Declared up front so that show_each finds every overload.
std::string show(const Clause& clause);
std::string show(const FindElement& element);
std::string show(const InBinding& binding);
std::string show(const Rule& rule);

// Items separated by blanks, each with a leading blank ("" for none).
template <class T>
std::string show_each(const std::vector<T>& items) {
  // The blank before each item lets a caller append the result straight after a tag: "(tuple" and
  // the targets ?a and blank give (tuple ?a _).
  std::string out;
  for (const auto& item : items)
    out += " " + show(item);
  return out;
}

template <class T>
std::string show_vector(const std::vector<T>& items) {
  // Cuts off the leading blank, so " ?a ?b" becomes [?a ?b]. The empty case is kept apart because
  // substr(1) throws on an empty string.
  std::string inner = show_each(items);
  return "[" + (inner.empty() ? inner : inner.substr(1)) + "]";
}

// The visitor needs an overload for each alternative of the node, so a new kind of binding does
// not compile until it has a text here. A scalar prints as its bare variable; the other forms get
// a tag, which keeps a tuple and a relation over the same targets distinct.
inline std::string show(const BindingForm& form) {
  struct V {
    std::string operator()(const BindingForm::Scalar& b) const { return b.var; }
    std::string operator()(const BindingForm::Tuple& b) const {
      return "(tuple" + show_each(b.targets) + ")";
    }
    std::string operator()(const BindingForm::Coll& b) const {
      return "(coll " + show(b.target) + ")";
    }
    std::string operator()(const BindingForm::Rel& b) const {
      return "(rel" + show_each(b.targets) + ")";
    }
  };
  return std::visit(V{}, form.node);
}

inline std::string show_join(const char* plain, const char* joined,
                             const std::optional<std::vector<std::string>>& join_vars) {
  // The presence of the list decides, not its length: an empty list still gives "not-join []",
  // while no list gives plain "not".
  return join_vars ? std::string(joined) + " " + show_vector(*join_vars) : std::string(plain);
}

// Bodies and branches hold clauses themselves, so this calls itself through the list helpers and
// nested clauses print in full at any depth.
inline std::string show(const Clause& clause) {
  struct V {
    // The source and all five positions are printed in a fixed order, so expected texts must spell
    // out the blanks, as in (data $ ?e '5 _ _ _).
    std::string operator()(const Clause::DataPattern& p) const {
      return "(data " + p.source + " " + show(p.e) + " " + show(p.a) + " " + show(p.v) + " " +
             show(p.tx) + " " + show(p.added) + ")";
    }
    std::string operator()(const Clause::Predicate& p) const {
      return "(pred " + p.name + show_each(p.args) + ")";
    }
    // The arrow parts the arguments from the binding: f of ?x bound to ?y prints as (fn f ?x ->
    // ?y).
    std::string operator()(const Clause::Function& f) const {
      return "(fn " + f.name + show_each(f.args) + " -> " + show(f.binding) + ")";
    }
    std::string operator()(const Clause::Not& n) const {
      return "(" + show_join("not", "not-join", n.join_vars) + " " + n.source + show_each(n.body) +
             ")";
    }
    std::string operator()(const Clause::Or& o) const {
      std::string out = "(" + show_join("or", "or-join", o.join_vars) + " " + o.source;
      // Each branch gets its own brackets, so that one clause followed by two reads differently
      // from two followed by one.
      for (const auto& branch : o.branches)
        out += " " + show_vector(branch);
      return out + ")";
    }
    std::string operator()(const Clause::RuleCall& r) const {
      return "(rule " + r.name + show_each(r.args) + ")";
    }
  };
  return std::visit(V{}, clause.node);
}

inline std::string show(const FindElement& element) {
  struct V {
    std::string operator()(const FindElement::Variable& v) const { return v.name; }
    std::string operator()(const FindElement::Aggregate& a) const {
      // The optional count goes before the variable: (agg min 3 ?x) with it, (agg min ?x) without.
      const std::string count = a.count ? " " + std::to_string(*a.count) : "";
      return "(agg " + a.name + count + " " + a.var + ")";
    }
    std::string operator()(const FindElement::Pull& p) const {
      return "(pull " + p.var + " '" + core::edn_to_string(p.pattern) + ")";
    }
  };
  return std::visit(V{}, element.node);
}

inline std::string show(const FindSpec& spec) {
  // The shape's enumerator value is the index, so these names must stay in the order of the enum,
  // and a shape added there needs a name here or the read goes past the array.
  const char* shapes[] = {"relation", "collection", "tuple", "scalar"};
  return std::string("(") + shapes[static_cast<int>(spec.shape)] + show_each(spec.elements) + ")";
}

// A database and a scalar both print as a bare name, so only the name itself tells them apart. The
// rules input carries nothing to print and is always %.
inline std::string show(const InBinding& binding) {
  struct V {
    std::string operator()(const InBinding::Db& b) const { return b.name; }
    std::string operator()(const InBinding::Rules&) const { return "%"; }
    std::string operator()(const InBinding::Scalar& b) const { return b.var; }
    std::string operator()(const InBinding::Tuple& b) const {
      return "(tuple" + show_each(b.vars) + ")";
    }
    std::string operator()(const InBinding::Coll& b) const { return "(coll " + b.var + ")"; }
    std::string operator()(const InBinding::Rel& b) const {
      return "(rel" + show_each(b.vars) + ")";
    }
  };
  return std::visit(V{}, binding.node);
}

// All four parts are printed even when empty, so a query without :with variables still shows
// with=[].
inline std::string show(const ParsedQuery& q) {
  return "find=" + show(q.find_spec) + " with=" + show_vector(q.with_vars) +
         " in=" + show_vector(q.in_bindings) + " where=" + show_vector(q.where_clauses);
}

// Required and other head variables have separate brackets, both always present: a rule r of ?a
// that requires nothing begins (r [] [?a].
inline std::string show(const Rule& rule) {
  return "(" + rule.name + " " + show_vector(rule.required) + " " + show_vector(rule.vars) +
         show_each(rule.body) + ")";
}

}  // namespace tavoro::query::testing

namespace tavoro::query::testing {

// One row of a parser table: the EDN text, and the compact form or the error message expected.
struct Row {
  // Both fields are bare pointers, which suits tables of string literals. Inside this namespace
  // the struct's name hides the Row of the enclosing one.
  const char* text;
  const char* expected;
};

// The compact form of a parse result, or the error's message when it failed.
template <class T>
std::string outcome(const std::expected<T, QueryEngineError>& result) {
  // Success and failure end up in one kind of string, so a single table can list valid and invalid
  // texts side by side.
  return result ? show(*result) : result.error().message();
}

}  // namespace tavoro::query::testing
