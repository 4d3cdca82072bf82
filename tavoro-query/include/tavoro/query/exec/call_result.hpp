// What a predicate or function call hands back to the evaluator, and the tuples that relations
// are made of.
#pragma once

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tavoro/core/datom_value.hpp"

namespace tavoro::query {

// A positional list of typed values. std::vector's own comparisons are the tuple order and
// equality the engine uses: element by element with datom_value_cmp, a proper prefix first;
// equal when of the same length and datom_value_eq position by position.
using Tuple = std::vector<core::DatomValue>;

// The result of one call. The variant index is the stable tag: 0 Test, 1 Scalar, 2 Coll, 3 Rel.
struct CallResult {
  struct Test {  // a predicate's verdict
    bool value = false;
    friend bool operator==(const Test&, const Test&) = default;
  };
  struct Scalar {  // one value
    core::DatomValue value;
    friend bool operator==(const Scalar&, const Scalar&) = default;
  };
  struct Coll {  // a collection of values
    std::vector<core::DatomValue> values;
    friend bool operator==(const Coll&, const Coll&) = default;
  };
  struct Rel {  // a relation of tuples
    std::vector<Tuple> tuples;
    friend bool operator==(const Rel&, const Rel&) = default;
  };

  std::variant<Test, Scalar, Coll, Rel> node;

  [[nodiscard]] static CallResult test(bool value) { return {Test{value}}; }
  [[nodiscard]] static CallResult scalar(core::DatomValue value) {
    return {Scalar{std::move(value)}};
  }
  [[nodiscard]] static CallResult coll(std::vector<core::DatomValue> values) {
    return {Coll{std::move(values)}};
  }
  [[nodiscard]] static CallResult rel(std::vector<Tuple> tuples) {
    return {Rel{std::move(tuples)}};
  }

  friend bool operator==(const CallResult&, const CallResult&) = default;
};

// The debug form, appended to `out`: the variant name and its payload in parentheses, lists in
// square brackets joined by ", ", values in their debug form: Test(true), Scalar(Long(1)),
// Coll([Long(1), Long(2)]), Rel([[Long(1), Str("a")]]).
void debug_call_result(const CallResult& result, std::string& out);
[[nodiscard]] std::string call_result_debug_string(const CallResult& result);

}  // namespace tavoro::query
