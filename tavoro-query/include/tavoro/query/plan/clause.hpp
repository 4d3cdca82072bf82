// Where clauses: the records the parser builds for :where and rule bodies, the parser of one
// clause, the variables a clause mentions and the structural check of or branches.
//
// Clauses own their texts, terms and nested clauses; they are immutable once parsed and are
// shared read-only by the planner and the evaluator.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tavoro/core/edn.hpp"
#include "tavoro/query/plan/term.hpp"
#include "tavoro/query/query_error.hpp"

namespace tavoro::query {

struct Clause;
// One branch of an or: a conjunction of clauses (possibly empty, from (and)).
using OrBranch = std::vector<Clause>;

// One clause. The variant index is the clause's stable tag: 0 DataPattern, 1 Predicate,
// 2 Function, 3 Not, 4 Or, 5 RuleCall.
struct Clause {
  // [$src e a v tx added]: positions that are not written are blanks.
  struct DataPattern {
    std::string source;
    Term e, a, v, tx, added;
    friend bool operator==(const DataPattern&, const DataPattern&) = default;
  };
  // [(name args...)]
  struct Predicate {
    std::string name;
    std::vector<Term> args;
    friend bool operator==(const Predicate&, const Predicate&) = default;
  };
  // [(name args...) binding]
  struct Function {
    BindingForm binding;
    std::string name;
    std::vector<Term> args;
    friend bool operator==(const Function&, const Function&) = default;
  };
  // ($src not clause...) or ($src not-join [vars] clause...); join_vars is present exactly for
  // not-join.
  struct Not {
    std::string source;
    std::vector<Clause> body;
    std::optional<std::vector<std::string>> join_vars;
    friend bool operator==(const Not&, const Not&) = default;
  };
  // ($src or branch...) or ($src or-join [vars] branch...); join_vars is present exactly for
  // or-join.
  struct Or {
    std::string source;
    std::vector<OrBranch> branches;
    std::optional<std::vector<std::string>> join_vars;
    friend bool operator==(const Or&, const Or&) = default;
  };
  // ($src name args...): a written source is accepted and not kept.
  struct RuleCall {
    std::string name;
    std::vector<Term> args;
    friend bool operator==(const RuleCall&, const RuleCall&) = default;
  };

  std::variant<DataPattern, Predicate, Function, Not, Or, RuleCall> node;

  friend bool operator==(const Clause&, const Clause&) = default;
};

// How deeply not and or bodies may nest inside one clause. Later stages walk clauses
// recursively, so the parser refuses deeper forms ("clauses nest too deeply") rather than let a
// query exhaust the stack.
inline constexpr std::size_t kMaxClauseNesting = 128;

// One clause from its EDN form: a list ((not ...), (or ...), rule calls) or a vector (calls and
// data patterns). Every failure is Parse with the message of the first offending element.
[[nodiscard]] std::expected<Clause, QueryEngineError> parse_clause(const core::EdnValue& value);

// One element of an or body: (and clause...) gives those clauses, anything else the single
// clause it parses to. Only here is and accepted.
[[nodiscard]] std::expected<OrBranch, QueryEngineError> parse_or_branch(
    const core::EdnValue& value);

// The variable names the clause mentions, without duplicates, in order of first appearance
// (written order, depth first), so callers can number them. not-join and or-join mention
// exactly their join variables; not and or the variables of their bodies. Never fails.
[[nodiscard]] std::vector<std::string> clause_variables(const Clause& clause);

// Checks that every branch of each or without join variables, at any depth of not and or
// bodies, mentions the same variable set as its first branch; fails with Parse "or branches
// must bind the same variables" at the first that does not.
[[nodiscard]] std::expected<void, QueryEngineError> check_or_branches(const Clause& clause);

}  // namespace tavoro::query
