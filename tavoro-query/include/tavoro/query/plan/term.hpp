// Terms and binding forms: the argument positions of clauses and the ways a function clause binds
// its result. Built by the clause parser, read by the planner and the evaluator.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tavoro/core/edn.hpp"
#include "tavoro/query/query_error.hpp"

namespace tavoro::query {

// One argument position of a clause. The variant index is the term's stable tag:
// 0 Variable, 1 Blank, 2 Constant.
struct Term {
  // A symbol whose text starts with "?" (the symbol ? alone included); the name keeps the "?".
  struct Variable {
    std::string name;
    friend bool operator==(const Variable&, const Variable&) = default;
  };
  // The symbol _.
  struct Blank {
    friend bool operator==(const Blank&, const Blank&) = default;
  };
  // Anything else, kept as written: numbers, strings, keywords, collections, tagged values, and
  // every other symbol ($x, _x, foo).
  struct Constant {
    core::EdnValue value;
    friend bool operator==(const Constant&, const Constant&) = default;
  };

  std::variant<Variable, Blank, Constant> node;

  [[nodiscard]] bool is_variable() const noexcept { return node.index() == 0; }
  [[nodiscard]] bool is_blank() const noexcept { return node.index() == 1; }
  [[nodiscard]] bool is_constant() const noexcept { return node.index() == 2; }
  // The variable's name, or null for the other variants. Lives as long as the term.
  [[nodiscard]] const std::string* variable_name() const noexcept;
  // The constant, or null for the other variants. Lives as long as the term.
  [[nodiscard]] const core::EdnValue* constant_value() const noexcept;

  friend bool operator==(const Term&, const Term&) = default;
};

// Where a function clause puts one result value: a variable name, or absent for _ (the position
// binds nothing).
using BindingTarget = std::optional<std::string>;

// How a function clause binds its result. The variant index is the stable tag read by the
// evaluator: 0 Scalar, 1 Tuple, 2 Coll, 3 Rel.
struct BindingForm {
  struct Scalar {  // ?x
    std::string var;
    friend bool operator==(const Scalar&, const Scalar&) = default;
  };
  struct Tuple {  // [?a ?b _]
    std::vector<BindingTarget> targets;
    friend bool operator==(const Tuple&, const Tuple&) = default;
  };
  struct Coll {  // [?x ...]
    BindingTarget target;
    friend bool operator==(const Coll&, const Coll&) = default;
  };
  struct Rel {  // [[?a ?b]]
    std::vector<BindingTarget> targets;
    friend bool operator==(const Rel&, const Rel&) = default;
  };

  std::variant<Scalar, Tuple, Coll, Rel> node;

  friend bool operator==(const BindingForm&, const BindingForm&) = default;
};

// True for a symbol whose text is non-empty and starts with "?".
[[nodiscard]] bool is_variable_symbol(const core::EdnValue& value) noexcept;

// The term the value stands for (see Term). Never fails.
[[nodiscard]] Term parse_term(const core::EdnValue& value);

// The text of a ?-symbol. Anything else fails with Parse "expected variable, got {}", the
// value in EDN text.
[[nodiscard]] std::expected<std::string, QueryEngineError> parse_variable(
    const core::EdnValue& value);

// A ?-symbol gives its name, the symbol _ gives no name; anything else fails with Parse
// "bad binding target {}", the value in EDN text.
[[nodiscard]] std::expected<BindingTarget, QueryEngineError> parse_binding_target(
    const core::EdnValue& value);

// The binding form written after a call: ?x, [?a _], [?x ...] or [[?a ?b]] (lists are not
// accepted). Fails with Parse "bad binding form {}", "collection binding takes one target" or
// the binding-target message.
[[nodiscard]] std::expected<BindingForm, QueryEngineError> parse_binding_form(
    const core::EdnValue& value);

}  // namespace tavoro::query
