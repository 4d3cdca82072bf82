// Integer arithmetic here never wraps: a result that does not fit 64 bits is a type error.
#include <cmath>
#include <limits>

#include "builtins/builtin_ops.hpp"

namespace tavoro::query::builtins {

using core::DatomKind;
using core::DatomValue;

namespace {

constexpr std::int64_t kMinLong = std::numeric_limits<std::int64_t>::min();

bool is_long_or_double(const DatomValue& v) noexcept {
  return v.is(DatomKind::Long) || v.is(DatomKind::Double);
}

double long_or_double(const DatomValue& v) {
  return v.is(DatomKind::Long) ? static_cast<double>(v.as_long()) : v.as_double().value;
}

// True when the exact result did not fit and `out` holds garbage.
bool checked_int(FoldOp op, std::int64_t a, std::int64_t b, std::int64_t& out) noexcept {
  switch (op) {
    case FoldOp::Add:
      return __builtin_add_overflow(a, b, &out);
    case FoldOp::Sub:
      return __builtin_sub_overflow(a, b, &out);
    case FoldOp::Mul:
      return __builtin_mul_overflow(a, b, &out);
  }
  return true;
}

double float_op(FoldOp op, double a, double b) noexcept {
  switch (op) {
    case FoldOp::Add:
      return a + b;
    case FoldOp::Sub:
      return a - b;
    case FoldOp::Mul:
      return a * b;
  }
  return std::numeric_limits<double>::quiet_NaN();
}

// The left fold itself. The accumulator stays an integer while only Longs come, and becomes a
// double for good at the first Double; an overflow met before that Double is still an error.
ValueOutcome fold(std::string_view name, FoldOp op, Args args) {
  if (!is_long_or_double(args[0])) return std::unexpected(not_applicable(name, args));
  bool exact = args[0].is(DatomKind::Long);
  std::int64_t acc_int = exact ? args[0].as_long() : 0;
  double acc_float = exact ? 0.0 : args[0].as_double().value;
  for (const DatomValue& x : args.subspan(1)) {
    if (!is_long_or_double(x)) return std::unexpected(not_applicable(name, args));
    if (exact && x.is(DatomKind::Long)) {
      if (checked_int(op, acc_int, x.as_long(), acc_int)) {
        return std::unexpected(overflowed(name));
      }
      continue;
    }
    if (exact) acc_float = static_cast<double>(acc_int);
    exact = false;
    acc_float = float_op(op, acc_float, long_or_double(x));
  }
  return exact ? DatomValue::long_value(acc_int) : DatomValue::double_value(acc_float);
}

}  // namespace

ValueOutcome arith_fold(std::string_view name, FoldOp op, Args args) {
  if (args.empty()) return std::unexpected(wrong_arity(name));
  if (op == FoldOp::Sub && args.size() == 1) {
    // Negation is 0 - x: -0.0 negates to 0.0, the smallest Long overflows, and a type error
    // lists the zero among the arguments.
    const DatomValue pair[] = {DatomValue::long_value(0), args[0]};
    return fold(name, op, pair);
  }
  return fold(name, op, args);
}

ValueOutcome divide(std::string_view name, Args args) {
  if (args.size() != 2) return std::unexpected(wrong_arity(name));
  if (args[0].is(DatomKind::Long) && args[1].is(DatomKind::Long)) {
    const std::int64_t a = args[0].as_long();
    const std::int64_t b = args[1].as_long();
    if (b == 0) return std::unexpected(division_by_zero());
    // The one quotient of two Longs that does not fit 64 bits.
    if (a == kMinLong && b == -1) return std::unexpected(overflowed(name));
    if (a % b == 0) return DatomValue::long_value(a / b);
    return DatomValue::double_value(static_cast<double>(a) / static_cast<double>(b));
  }
  const Numeric a = numeric_view(args[0]);
  const Numeric b = numeric_view(args[1]);
  if (!a.is_number() || !b.is_number()) return std::unexpected(not_applicable(name, args));
  return DatomValue::double_value(a.as_double() / b.as_double());
}

ValueOutcome int_division(std::string_view name, IntDivOp op, Args args) {
  if (args.size() != 2) return std::unexpected(wrong_arity(name));
  if (!args[0].is(DatomKind::Long) || !args[1].is(DatomKind::Long)) {
    return std::unexpected(not_applicable(name, args));
  }
  const std::int64_t a = args[0].as_long();
  const std::int64_t b = args[1].as_long();
  if (b == 0) return std::unexpected(division_by_zero());
  if (b == -1) {
    // Every remainder by -1 is 0; only the quotient of the smallest Long overflows. Deciding it
    // here also keeps the machine's division away from that trapping pair.
    if (op != IntDivOp::Quot) return DatomValue::long_value(0);
    if (a == kMinLong) return std::unexpected(overflowed(name));
    return DatomValue::long_value(-a);
  }
  if (op == IntDivOp::Quot) return DatomValue::long_value(a / b);
  const std::int64_t rem = a % b;
  if (op == IntDivOp::Rem || rem >= 0) return DatomValue::long_value(rem);
  // rem + |b| lies in [0, |b|); written as rem - b for a negative b so that |b| itself is never
  // formed (it does not fit for the smallest Long).
  return DatomValue::long_value(b > 0 ? rem + b : rem - b);
}

ValueOutcome step(std::string_view name, std::int64_t delta, Args args) {
  if (args.size() != 1) return std::unexpected(wrong_arity(name));
  if (!args[0].is(DatomKind::Long)) return std::unexpected(not_applicable(name, args));
  std::int64_t out = 0;
  if (__builtin_add_overflow(args[0].as_long(), delta, &out)) {
    return std::unexpected(overflowed(name));
  }
  return DatomValue::long_value(out);
}

ValueOutcome absolute(std::string_view name, Args args) {
  // A wrong count is a type error here, not an arity error.
  if (args.size() != 1 || !is_long_or_double(args[0])) {
    return std::unexpected(not_applicable(name, args));
  }
  if (args[0].is(DatomKind::Double)) {
    return DatomValue::double_value(std::fabs(args[0].as_double().value));
  }
  const std::int64_t n = args[0].as_long();
  if (n == kMinLong) return std::unexpected(overflowed(name));
  return DatomValue::long_value(n < 0 ? -n : n);
}

TestOutcome long_test(std::string_view name, LongTest test, Args args) {
  if (args.size() != 1) return std::unexpected(wrong_arity(name));
  if (!args[0].is(DatomKind::Long)) return std::unexpected(not_applicable(name, args));
  const std::int64_t n = args[0].as_long();
  switch (test) {
    case LongTest::Pos:
      return n > 0;
    case LongTest::Neg:
      return n < 0;
    case LongTest::Zero:
      return n == 0;
    case LongTest::Odd:
      return (n & 1) != 0;
    case LongTest::Even:
      return (n & 1) == 0;
  }
  return false;
}

}  // namespace tavoro::query::builtins
