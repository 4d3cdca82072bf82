// The parsed query: find specification and result shape, :with variables, :in bindings and
// :where clauses. Immutable once parsed; shared read-only by the driver, the planner, the
// evaluator, the projection, the aggregates and pull.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "tavoro/core/edn.hpp"
#include "tavoro/query/plan/clause.hpp"

namespace tavoro::query {

// The shape of a find specification and of its result; the numbers are also the result shapes
// the driver reports.
enum class QueryShape : std::uint8_t {
  Relation = 0,    // :find ?a ?b
  Collection = 1,  // :find [?x ...]
  Tuple = 2,       // :find [?a ?b]
  Scalar = 3,      // :find ?x .
};

// One element of :find. The variant index is the element's stable tag: 0 Variable,
// 1 Aggregate, 2 Pull.
struct FindElement {
  struct Variable {  // ?x
    std::string name;
    friend bool operator==(const Variable&, const Variable&) = default;
  };
  struct Aggregate {  // (name ?x) or (name n ?x)
    std::string name;
    std::optional<std::int64_t> count;
    std::string var;
    friend bool operator==(const Aggregate&, const Aggregate&) = default;
  };
  struct Pull {  // (pull ?e pattern); the pattern is parsed when the query runs
    std::string var;
    core::EdnValue pattern;
    friend bool operator==(const Pull&, const Pull&) = default;
  };

  std::variant<Variable, Aggregate, Pull> node;

  // The variable the element reads: the name itself, or the aggregate's or pull's `var`.
  [[nodiscard]] const std::string& variable() const noexcept;

  friend bool operator==(const FindElement&, const FindElement&) = default;
};

// The shape and its elements: exactly one element for Collection and Scalar, any number
// (Tuple possibly none, Relation at least one) otherwise.
struct FindSpec {
  QueryShape shape = QueryShape::Relation;
  std::vector<FindElement> elements;

  friend bool operator==(const FindSpec&, const FindSpec&) = default;
};

// The elements of a find spec in order (the single element for Collection and Scalar). The span
// lives as long as `spec`.
[[nodiscard]] inline std::span<const FindElement> find_elements(const FindSpec& spec) noexcept {
  return spec.elements;
}

// One :in binding. The variant index is the binding's stable tag: 0 Db, 1 Rules, 2 Scalar,
// 3 Tuple, 4 Coll, 5 Rel.
struct InBinding {
  struct Db {  // $ or $name: the symbol's whole text
    std::string name;
    friend bool operator==(const Db&, const Db&) = default;
  };
  struct Rules {  // %
    friend bool operator==(const Rules&, const Rules&) = default;
  };
  struct Scalar {  // ?x
    std::string var;
    friend bool operator==(const Scalar&, const Scalar&) = default;
  };
  struct Tuple {  // [?a ?b]
    std::vector<std::string> vars;
    friend bool operator==(const Tuple&, const Tuple&) = default;
  };
  struct Coll {  // [?x ...]
    std::string var;
    friend bool operator==(const Coll&, const Coll&) = default;
  };
  struct Rel {  // [[?a ?b]]
    std::vector<std::string> vars;
    friend bool operator==(const Rel&, const Rel&) = default;
  };

  std::variant<Db, Rules, Scalar, Tuple, Coll, Rel> node;

  friend bool operator==(const InBinding&, const InBinding&) = default;
};

// The binding's debug form, appended to `out`: Db("$"), Rules, Scalar("?x"),
// Tuple(["?a", "?b"]), Coll("?x"), Rel(["?a", "?b"]); names quoted and escaped as the EDN
// printer quotes strings.
void debug_in_binding(const InBinding& binding, std::string& out);

// The variables the binding binds, in written order (none for Db and Rules).
[[nodiscard]] std::span<const std::string> in_binding_variables(const InBinding& binding) noexcept;

struct ParsedQuery {
  FindSpec find_spec;
  // As written (duplicates kept); empty without :with.
  std::vector<std::string> with_vars;
  // In written order; without :in, the single binding Db named $.
  std::vector<InBinding> in_bindings;
  // In written order; empty without :where.
  std::vector<Clause> where_clauses;

  friend bool operator==(const ParsedQuery&, const ParsedQuery&) = default;
};

}  // namespace tavoro::query
