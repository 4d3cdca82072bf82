// The builtin operations behind call_builtin, grouped by family, and the pieces they share.
// Functions answer with one value, predicates with a truth value; call_builtin wraps either into
// its call result.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "tavoro/core/datom_value.hpp"
#include "tavoro/query/query_error.hpp"

namespace tavoro::query::builtins {

using Args = std::span<const core::DatomValue>;
using ValueOutcome = std::expected<core::DatomValue, QueryEngineError>;
using TestOutcome = std::expected<bool, QueryEngineError>;

// A value seen as a number: Long and Instant are integers, a Ref is one while its id fits a
// signed 64-bit number, a Double is a float; every other value is no number.
struct Numeric {
  enum class Kind : std::uint8_t { None, Int, Float };
  Kind kind = Kind::None;
  std::int64_t i = 0;
  double d = 0.0;

  [[nodiscard]] bool is_number() const noexcept { return kind != Kind::None; }
  // The value as a double; integers round to the nearest.
  [[nodiscard]] double as_double() const noexcept {
    return kind == Kind::Int ? static_cast<double>(i) : d;
  }
};
[[nodiscard]] Numeric numeric_view(const core::DatomValue& value) noexcept;
// Two numbers: integers as signed 64-bit numbers, otherwise as doubles by their total order.
[[nodiscard]] std::strong_ordering compare_numbers(const Numeric& a, const Numeric& b) noexcept;

// The first sealed value of `args`, or null.
[[nodiscard]] const core::DatomValue* first_sealed(Args args) noexcept;
// ProtectionUnreadable naming the class of `sealed`. REQUIRES: `sealed` is a sealed value.
[[nodiscard]] QueryEngineError unreadable(const core::DatomValue& sealed);

// The least (or greatest) of `args` by compare_values, the earliest of equal ones, or the error
// of the first pair that cannot be compared. REQUIRES: `args` is not empty. Shared with the min
// and max aggregates.
[[nodiscard]] ValueOutcome pick_extreme(bool greatest, Args args);

// Arity "wrong number of arguments to {name}".
[[nodiscard]] QueryEngineError wrong_arity(std::string_view name);
// Type "{name} cannot be applied to {args}", the arguments in their debug form.
[[nodiscard]] QueryEngineError not_applicable(std::string_view name, Args args);
// Type "{name} overflowed".
[[nodiscard]] QueryEngineError overflowed(std::string_view name);
// Type "division by zero".
[[nodiscard]] QueryEngineError division_by_zero();

// Arithmetic: + - * fold over Long and Double; / ; quot rem mod; inc dec; abs.
enum class FoldOp : std::uint8_t { Add, Sub, Mul };
enum class IntDivOp : std::uint8_t { Quot, Rem, Mod };
[[nodiscard]] ValueOutcome arith_fold(std::string_view name, FoldOp op, Args args);
[[nodiscard]] ValueOutcome divide(std::string_view name, Args args);
[[nodiscard]] ValueOutcome int_division(std::string_view name, IntDivOp op, Args args);
[[nodiscard]] ValueOutcome step(std::string_view name, std::int64_t delta, Args args);
[[nodiscard]] ValueOutcome absolute(std::string_view name, Args args);

// Predicates on one Long: pos? neg? zero? odd? even?.
enum class LongTest : std::uint8_t { Pos, Neg, Zero, Odd, Even };
[[nodiscard]] TestOutcome long_test(std::string_view name, LongTest test, Args args);

// Comparisons: < > <= >= chains, = and not=, min and max.
enum class ChainOp : std::uint8_t { Lt, Gt, Le, Ge };
// Whether two neighbours ordered `order` keep the chain `op`.
[[nodiscard]] inline bool satisfies(ChainOp op, std::strong_ordering order) noexcept {
  switch (op) {
    case ChainOp::Lt:
      return order < 0;
    case ChainOp::Gt:
      return order > 0;
    case ChainOp::Le:
      return order <= 0;
    case ChainOp::Ge:
      return order >= 0;
  }
  return false;
}
[[nodiscard]] TestOutcome compare_chain(ChainOp op, Args args);
[[nodiscard]] bool all_equal(Args args);
[[nodiscard]] bool some_unequal(Args args);
[[nodiscard]] ValueOutcome extreme(std::string_view name, bool greatest, Args args);

// Text: str, count, subs, upper-case and lower-case, starts-with? ends-with? includes?.
enum class TextTest : std::uint8_t { StartsWith, EndsWith, Includes };
[[nodiscard]] core::DatomValue concat_str(Args args);
[[nodiscard]] ValueOutcome count_code_points(std::string_view name, Args args);
[[nodiscard]] ValueOutcome substring(std::string_view name, Args args);
[[nodiscard]] ValueOutcome change_case(std::string_view name, bool upper, Args args);
[[nodiscard]] TestOutcome text_test(std::string_view name, TextTest test, Args args);

}  // namespace tavoro::query::builtins
