// The builtin functions and predicates that call clauses may name: arithmetic (+ - * / quot rem
// mod inc dec abs), comparisons (< > <= >= = == not= != min max), number predicates (pos? neg?
// zero? odd? even?), true? false? identity, and text (str count subs upper-case lower-case
// starts-with? ends-with? includes?). All are pure functions of their arguments.
#pragma once

#include <expected>
#include <span>
#include <string_view>

#include "tavoro/core/datom_value.hpp"
#include "tavoro/query/exec/call_result.hpp"
#include "tavoro/query/query_error.hpp"

namespace tavoro::query {

// True exactly for the names of the builtins, compared byte for byte as whole texts (a
// namespaced symbol such as a/inc is none). Allocates nothing.
[[nodiscard]] bool is_builtin(std::string_view name) noexcept;

// Runs the builtin `name` over `args` (borrowed; text buffers are shared, never copied).
// Predicates (names ending in ?, and the comparisons) answer Test, functions Scalar.
// Fails with Unsupported "unknown function or predicate {name}" for a name that is no builtin,
// and otherwise with the builtin's own Arity, Type or ProtectionUnreadable error; checks run on
// the count first, then on the arguments left to right, and the first failing check decides.
// Integer arithmetic never wraps: overflow is Type "{name} overflowed".
[[nodiscard]] std::expected<CallResult, QueryEngineError> call_builtin(
    std::string_view name, std::span<const core::DatomValue> args);

}  // namespace tavoro::query
