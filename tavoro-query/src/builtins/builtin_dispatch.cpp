/*
 * Resolves a built-in function or predicate by its name and runs it on a list of argument values.
 * The lookup turns the name into a code, one switch calls the operation for that code, and two
 * small adapters turn its value or verdict into the common result type while passing errors
 * through. Both public functions use the same lookup, so a name that is_builtin accepts is one
 * that call_builtin can run. No state is kept between calls.
 */
#include <optional>

#include "builtins/builtin_ops.hpp"
#include "tavoro/core/message.hpp"
#include "tavoro/query/builtins/builtins.hpp"

namespace tavoro::query {

using core::DatomValue;

namespace {

namespace b = builtins;

// One code per behaviour, not per name: = and == share Eq, and != and not= share NotEq. A new code
// needs both a row in a name table and a case in run.
enum class Op : std::uint8_t {
  Add,
  Sub,
  Mul,
  Div,
  Quot,
  Rem,
  Mod,
  Inc,
  Dec,
  Abs,
  Min,
  Max,
  Str,
  Lt,
  Gt,
  Le,
  Ge,
  Eq,
  NotEq,
  Pos,
  Neg,
  Zero,
  Odd,
  Even,
  True,
  False,
  Identity,
  Count,
  Subs,
  UpperCase,
  LowerCase,
  StartsWith,
  EndsWith,
  Includes,
};

struct Entry {
  std::string_view name;
  Op op;
};

// The names grouped by length: a lookup picks its group by the name's length and compares
// against at most eight names, without allocating.
constexpr Entry kLength1[] = {{"+", Op::Add}, {"-", Op::Sub}, {"*", Op::Mul}, {"/", Op::Div},
                              {"<", Op::Lt},  {">", Op::Gt},  {"=", Op::Eq}};
// A name must stand in the table of its own length. In another table it would never be found,
// because the lookup searches only the group chosen by the size of the name asked for.
constexpr Entry kLength2[] = {{"<=", Op::Le}, {">=", Op::Ge}, {"==", Op::Eq}, {"!=", Op::NotEq}};
constexpr Entry kLength3[] = {{"rem", Op::Rem}, {"mod", Op::Mod}, {"inc", Op::Inc},
                              {"dec", Op::Dec}, {"abs", Op::Abs}, {"min", Op::Min},
                              {"max", Op::Max}, {"str", Op::Str}};
constexpr Entry kLength4[] = {{"quot", Op::Quot}, {"not=", Op::NotEq}, {"pos?", Op::Pos},
                              {"neg?", Op::Neg},  {"odd?", Op::Odd},   {"subs", Op::Subs}};
constexpr Entry kLength5[] = {
    {"zero?", Op::Zero}, {"even?", Op::Even}, {"true?", Op::True}, {"count", Op::Count}};
constexpr Entry kLength6[] = {{"false?", Op::False}};
constexpr Entry kLength8[] = {{"identity", Op::Identity}};
constexpr Entry kLength9[] = {{"includes?", Op::Includes}};
constexpr Entry kLength10[] = {
    {"upper-case", Op::UpperCase}, {"lower-case", Op::LowerCase}, {"ends-with?", Op::EndsWith}};
constexpr Entry kLength12[] = {{"starts-with?", Op::StartsWith}};

// The length is in bytes. Lengths without a case, such as 0, 7 or 11, give an empty span, so the
// search loop does not run. A table for a new length has no effect until it gets a case here.
std::span<const Entry> names_of_length(std::size_t length) noexcept {
  switch (length) {
    case 1:
      return kLength1;
    case 2:
      return kLength2;
    case 3:
      return kLength3;
    case 4:
      return kLength4;
    case 5:
      return kLength5;
    case 6:
      return kLength6;
    case 8:
      return kLength8;
    case 9:
      return kLength9;
    case 10:
      return kLength10;
    case 12:
      return kLength12;
    default:
      return {};
  }
}

// For "mod" the group of length 3 is searched: "rem" differs, "mod" matches and yields Op::Mod.
// Names do not repeat within a group, so the order of rows affects only the number of comparisons.
std::optional<Op> find_builtin(std::string_view name) noexcept {
  for (const Entry& entry : names_of_length(name.size())) {
    if (entry.name == name) return entry.op;
  }
  return std::nullopt;
}

using Outcome = std::expected<CallResult, QueryEngineError>;

QueryEngineError unknown_name(std::string_view name) {
  return QueryEngineError::unsupported(
      core::render_message("unknown function or predicate {}", name));
}

// Takes the outcome by value so that the result or the error can be moved out of it.
Outcome scalar(b::ValueOutcome value) {
  if (!value.has_value()) return std::unexpected(std::move(value.error()));
  return CallResult::scalar(std::move(*value));
}

Outcome test(b::TestOutcome verdict) {
  if (!verdict.has_value()) return std::unexpected(std::move(verdict.error()));
  return CallResult::test(*verdict);
}

// true? and false?: any argument is accepted, and a wrong count is simply false.
bool is_exactly(std::span<const DatomValue> args, bool wanted) {
  // The count is tested first because args[0] must not be read from an empty span.
  return args.size() == 1 && datom_value_eq(args[0], DatomValue::boolean(wanted));
}

// Only the number of arguments is checked, so a value of any kind passes through.
Outcome identity(std::string_view name, std::span<const DatomValue> args) {
  if (args.size() != 1) return std::unexpected(b::wrong_arity(name));
  return CallResult::scalar(args[0]);
}

Outcome run(Op op, std::string_view name, std::span<const DatomValue> args) {
  switch (op) {
    case Op::Add:
      return scalar(b::arith_fold(name, b::FoldOp::Add, args));
    // A single argument is negated: (- 5) is -5, while (- 10 3 2) folds from the left to 5.
    case Op::Sub:
      return scalar(b::arith_fold(name, b::FoldOp::Sub, args));
    case Op::Mul:
      return scalar(b::arith_fold(name, b::FoldOp::Mul, args));
    // Two longs give a long when the division is exact and a double otherwise: (/ 6 3) is 2 and (/
    // 7 2) is 3.5. A long divided by the long 0 is an error.
    case Op::Div:
      return scalar(b::divide(name, args));
    // The three integer divisions differ on negative operands. For -7 and 3, quot is -2 (towards
    // zero), rem is -1 (the sign of the dividend) and mod is 2; mod is never negative, even for a
    // negative divisor.
    case Op::Quot:
      return scalar(b::int_division(name, b::IntDivOp::Quot, args));
    case Op::Rem:
      return scalar(b::int_division(name, b::IntDivOp::Rem, args));
    case Op::Mod:
      return scalar(b::int_division(name, b::IntDivOp::Mod, args));
    // inc and dec are stricter than + and -: they take one long only, so (inc 1.5) is an error
    // where (+ 1.5 1) gives 2.5. Stepping past either end of the 64-bit range is an error too.
    case Op::Inc:
      return scalar(b::step(name, 1, args));
    case Op::Dec:
      return scalar(b::step(name, -1, args));
    case Op::Abs:
      return scalar(b::absolute(name, args));
    case Op::Min:
      return scalar(b::extreme(name, false, args));
    case Op::Max:
      return scalar(b::extreme(name, true, args));
    // concat_str hands back a plain value with no error to unwrap, so the adapter is not used.
    case Op::Str:
      return CallResult::scalar(b::concat_str(args));
    // The four order tests can fail and so go through the adapter. They are not given the name, so
    // their errors cannot depend on which spelling was called.
    case Op::Lt:
      return test(b::compare_chain(b::ChainOp::Lt, args));
    case Op::Gt:
      return test(b::compare_chain(b::ChainOp::Gt, args));
    case Op::Le:
      return test(b::compare_chain(b::ChainOp::Le, args));
    case Op::Ge:
      return test(b::compare_chain(b::ChainOp::Ge, args));
    // Equality and inequality have a verdict for any arguments, unlike the order tests above.
    case Op::Eq:
      return CallResult::test(b::all_equal(args));
    case Op::NotEq:
      return CallResult::test(b::some_unequal(args));
    // The five number tests accept a long only: (pos? 1.5) is an error, not true or false.
    case Op::Pos:
      return test(b::long_test(name, b::LongTest::Pos, args));
    case Op::Neg:
      return test(b::long_test(name, b::LongTest::Neg, args));
    case Op::Zero:
      return test(b::long_test(name, b::LongTest::Zero, args));
    case Op::Odd:
      return test(b::long_test(name, b::LongTest::Odd, args));
    case Op::Even:
      return test(b::long_test(name, b::LongTest::Even, args));
    case Op::True:
      return CallResult::test(is_exactly(args, true));
    case Op::False:
      return CallResult::test(is_exactly(args, false));
    case Op::Identity:
      return identity(name, args);
    case Op::Count:
      return scalar(b::count_code_points(name, args));
    case Op::Subs:
      return scalar(b::substring(name, args));
    case Op::UpperCase:
      return scalar(b::change_case(name, true, args));
    case Op::LowerCase:
      return scalar(b::change_case(name, false, args));
    case Op::StartsWith:
      return test(b::text_test(name, b::TextTest::StartsWith, args));
    case Op::EndsWith:
      return test(b::text_test(name, b::TextTest::EndsWith, args));
    case Op::Includes:
      return test(b::text_test(name, b::TextTest::Includes, args));
  }
  // Each case above returns, so this is reached only by a value that is no enumerator of Op.
  return std::unexpected(unknown_name(name));
}

}  // namespace

// Answers for the name alone; the number and kinds of arguments are checked only when the call is
// made.
bool is_builtin(std::string_view name) noexcept {
  return find_builtin(name).has_value();
}

// Needs no is_builtin call beforehand, since an unknown name comes back as an unsupported error.
// The name is passed on as the caller spelled it, for the errors built from it.
std::expected<CallResult, QueryEngineError> call_builtin(std::string_view name,
                                                         std::span<const DatomValue> args) {
  const std::optional<Op> op = find_builtin(name);
  if (!op.has_value()) return std::unexpected(unknown_name(name));
  return run(*op, name, args);
}

}  // namespace tavoro::query
