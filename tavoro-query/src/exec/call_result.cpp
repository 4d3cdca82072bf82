/*
 * Writes a call result as debugging text, the kind of result first and its values in parentheses,
 * either appended to a caller's string or returned as a new one.
 */
#include "tavoro/query/exec/call_result.hpp"

namespace tavoro::query {

namespace {

// An empty relation gives []. The separator goes before each tuple but the first, so none trails.
void debug_relation(const std::vector<Tuple>& tuples, std::string& out) {
  out += '[';
  for (std::size_t i = 0; i < tuples.size(); ++i) {
    if (i > 0) out += ", ";
    core::debug_datom_values(tuples[i], out);
  }
  out += ']';
}

}  // namespace

void debug_call_result(const CallResult& result, std::string& out) {
  std::visit(
      [&out](const auto& node) {
        using Node = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<Node, CallResult::Test>) {
          out += node.value ? "Test(true)" : "Test(false)";
        } else if constexpr (std::is_same_v<Node, CallResult::Scalar>) {
          out += "Scalar(";
          core::debug_datom_value(node.value, out);
          out += ')';
        } else if constexpr (std::is_same_v<Node, CallResult::Coll>) {
          out += "Coll(";
          core::debug_datom_values(node.values, out);
          out += ')';
        } else {
          // Takes whatever alternative is left as a relation; a new kind of result without
          // `tuples` will not compile until it has its own branch.
          out += "Rel(";
          debug_relation(node.tuples, out);
          out += ')';
        }
      },
      result.node);
}

std::string call_result_debug_string(const CallResult& result) {
  std::string out;
  debug_call_result(result, out);
  return out;
}

}  // namespace tavoro::query
