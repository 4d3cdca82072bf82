/*
 * Calls the query language's builtin functions and predicates by name with typed arguments and
 * checks the printed result or the exact error message. The tests hand tables of cases to
 * run_cases, which passes each call through outcome and compares strings. A value prints as Scalar
 * and a truth value as Test, so the tables also fix which of the two a name answers with. The last
 * test holds is_builtin and call_builtin against one list of names, so neither can lose a listed
 * name unnoticed.
 */
#include "tavoro/query/builtins/builtins.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "typed_values.hpp"

namespace tavoro::query {
namespace {

using namespace testing;  // NOLINT: the short value builders

// One call and what must come of it. The tables fill the fields by position, so their order
// matters.
struct Case {
  const char* name;
  std::vector<DatomValue> args;
  std::string expected;  // the result's debug form, or the error's message
};

// Folds a result or an error into one string. The message carries its own kind, such as "type
// error:" or "arity error:", so a row cannot pass with the right words under the wrong kind.
std::string outcome(const char* name, const std::vector<DatomValue>& args) {
  const auto result = call_builtin(name, args);
  return result.has_value() ? call_result_debug_string(*result) : result.error().message();
}

// Uses EXPECT_EQ so that the rest of a table still runs after a mismatch. The message shows the
// whole call, for example (+[Long(5)]), because many rows share a name.
void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    std::string call = std::string("(") + c.name;
    core::debug_datom_values(c.args, call);
    EXPECT_EQ(outcome(c.name, c.args), c.expected) << call << ")";
  }
}

// Predicates answer with a Test, which is a different result from a Scalar holding a Bool.
const std::string kTrue = "Test(true)";
const std::string kFalse = "Test(false)";
// What Sealed(9) prints as, both in an error that quotes its arguments and as the value identity
// hands back.
const std::string kSealedDebug =
    "Sealed(Sealed { class: EntityId(9), epoch: 1, vtype: Str, body: [120, 121] })";

// The folds go from left to right, and the running total stays a Long until a double arrives. For
// kMaxLong, 0.5, 1 the first step already gives a double, so adding 1 cannot overflow; the sum
// aggregate, which totals its longs separately, fails on the same values. An error also ends the
// fold where it occurs: 1, kMaxLong, "a" reports the overflow and not the text.
TEST(CallBuiltin, ArithmeticFolds) {
  // A single argument to + comes back as it is: -0.0 keeps its sign, which starting from 0 would
  // lose. Unary minus does start from 0, so both 0.0 and -0.0 give 0.0, and the error for "x"
  // quotes a Long(0) the caller did not pass. Negating kMinLong overflows because 2^63 is one more
  // than the greatest long.
  run_cases({
      {"+", {}, "arity error: wrong number of arguments to +"},
      {"+", {L(5)}, "Scalar(Long(5))"},
      {"+", {D(-0.0)}, "Scalar(Double(TotalF64(-0.0)))"},
      {"+", {L(1), D(2.5)}, "Scalar(Double(TotalF64(3.5)))"},
      {"+", {L(1), L(2), L(3)}, "Scalar(Long(6))"},
      // The overflow is met before the double, whose arrival would have saved it.
      {"+", {L(kMaxLong), L(1), D(0.5)}, "type error: + overflowed"},
      {"+", {L(kMaxLong), D(0.5), L(1)}, "Scalar(Double(TotalF64(9.223372036854776e18)))"},
      {"+", {L(1), S("a")}, "type error: + cannot be applied to [Long(1), Str(\"a\")]"},
      {"+", {S("a")}, "type error: + cannot be applied to [Str(\"a\")]"},
      {"+", {I(1), L(1)}, "type error: + cannot be applied to [Instant(1), Long(1)]"},
      {"+", {L(1), L(kMaxLong), S("a")}, "type error: + overflowed"},
      {"*", {L(4294967296), L(4294967296)}, "type error: * overflowed"},
      {"*", {L(kMinLong), L(-1)}, "type error: * overflowed"},
      {"*", {L(2), D(1.5), L(3)}, "Scalar(Double(TotalF64(9.0)))"},
      {"*", {}, "arity error: wrong number of arguments to *"},
      // Unary minus is 0 - x.
      {"-", {L(5)}, "Scalar(Long(-5))"},
      {"-", {L(kMinLong)}, "type error: - overflowed"},
      {"-", {D(0.0)}, "Scalar(Double(TotalF64(0.0)))"},
      {"-", {D(-0.0)}, "Scalar(Double(TotalF64(0.0)))"},
      {"-", {S("x")}, "type error: - cannot be applied to [Long(0), Str(\"x\")]"},
      {"-", {L(10), L(3), L(2)}, "Scalar(Long(5))"},
      {"-", {L(kMinLong), L(1)}, "type error: - overflowed"},
      {"-", {L(1), D(0.5), L(kMaxLong)}, "Scalar(Double(TotalF64(-9.223372036854776e18)))"},
  });
}

// Two longs divide to a Long when the result is exact and to a Double otherwise: 6 by 3 is 2, 7 by
// 2 is 3.5. An Instant or Ref makes the result a Double even when it is exact, so Instant 8 by 4
// is 2.0. A zero divisor is an error between two longs, while a double on either side gives an
// infinity.
TEST(CallBuiltin, DivisionAndIntegerSteps) {
  // quot cuts toward zero and rem keeps the sign of the dividend: -7 is 2 times -3 with -1 left
  // over. mod lifts a negative remainder by the size of the divisor, so -7 mod 2 is -1 + 2 = 1,
  // and -1 mod kMinLong is -1 + 2^63, the greatest long. kMinLong by -1 overflows for quot but
  // must be 0 for rem and mod, although C++ leaves its own % undefined for that pair.
  run_cases({
      {"/", {L(7), L(2)}, "Scalar(Double(TotalF64(3.5)))"},
      {"/", {L(6), L(3)}, "Scalar(Long(2))"},
      {"/", {L(-6), L(3)}, "Scalar(Long(-2))"},
      {"/", {D(6.0), L(3)}, "Scalar(Double(TotalF64(2.0)))"},
      {"/", {L(0), L(5)}, "Scalar(Long(0))"},
      {"/", {L(1), L(0)}, "type error: division by zero"},
      {"/", {D(1.0), L(0)}, "Scalar(Double(TotalF64(inf)))"},
      {"/", {L(-1), D(0.0)}, "Scalar(Double(TotalF64(-inf)))"},
      {"/", {L(kMinLong), L(-1)}, "type error: / overflowed"},
      {"/", {I(8), L(4)}, "Scalar(Double(TotalF64(2.0)))"},
      {"/", {L(5), R(2)}, "Scalar(Double(TotalF64(2.5)))"},
      {"/",
       {R(9223372036854775808u), L(1)},
       "type error: / cannot be applied to [Ref(EntityId(9223372036854775808)), Long(1)]"},
      {"/", {S("a"), L(1)}, "type error: / cannot be applied to [Str(\"a\"), Long(1)]"},
      {"/", {L(1)}, "arity error: wrong number of arguments to /"},
      {"/", {L(1), L(2), L(3)}, "arity error: wrong number of arguments to /"},
      {"quot", {L(-7), L(2)}, "Scalar(Long(-3))"},
      {"rem", {L(-7), L(2)}, "Scalar(Long(-1))"},
      {"mod", {L(-7), L(2)}, "Scalar(Long(1))"},
      {"mod", {L(-7), L(-2)}, "Scalar(Long(1))"},
      {"mod", {L(7), L(-2)}, "Scalar(Long(1))"},
      {"mod", {L(-1), L(kMinLong)}, "Scalar(Long(9223372036854775807))"},
      {"rem", {L(7), L(-2)}, "Scalar(Long(1))"},
      {"quot", {L(kMinLong), L(-1)}, "type error: quot overflowed"},
      {"quot", {L(kMaxLong), L(-1)}, "Scalar(Long(-9223372036854775807))"},
      {"rem", {L(kMinLong), L(-1)}, "Scalar(Long(0))"},
      {"mod", {L(kMinLong), L(-1)}, "Scalar(Long(0))"},
      {"quot", {L(1), L(0)}, "type error: division by zero"},
      {"mod", {L(1), L(0)}, "type error: division by zero"},
      {"mod",
       {D(1.0), L(2)},
       "type error: mod cannot be applied to [Double(TotalF64(1.0)), Long(2)]"},
      {"rem", {L(1)}, "arity error: wrong number of arguments to rem"},
      {"inc", {L(1)}, "Scalar(Long(2))"},
      {"inc", {L(kMaxLong)}, "type error: inc overflowed"},
      {"dec", {L(kMinLong)}, "type error: dec overflowed"},
      {"inc", {D(1.0)}, "type error: inc cannot be applied to [Double(TotalF64(1.0))]"},
      {"dec", {}, "arity error: wrong number of arguments to dec"},
      {"abs", {L(-5)}, "Scalar(Long(5))"},
      {"abs", {D(-0.0)}, "Scalar(Double(TotalF64(0.0)))"},
      {"abs", {L(kMinLong)}, "type error: abs overflowed"},
      // A wrong count is a type error for abs.
      {"abs", {L(1), L(2)}, "type error: abs cannot be applied to [Long(1), Long(2)]"},
      {"abs", {}, "type error: abs cannot be applied to []"},
      {"abs", {Sealed(9)}, "type error: abs cannot be applied to [" + kSealedDebug + "]"},
  });
}

// An ordering chain is checked pair by pair and ends at the first pair that is out of order. For
// 2, 1, true that is the first pair, so the answer is false and true is not compared; for 1, 2,
// true the first pair holds and the second is an error. Chains of no or one value have no pair to
// fail and are true. A Ref of 2^63 cannot be compared, not even with itself.
TEST(CallBuiltin, ComparisonsAndEquality) {
  // Equality differs from ordering in that values of unlike kinds are unequal and not an error. It
  // agrees with ordering on zero: -0.0 is less than 0 and so not equal to it, while 1 equals 1.0.
  // not= is the opposite of = except where a sealed value takes part; then both are false, even
  // for two copies of the same one. Among equal values max and min keep the first, so max of 1,
  // 2.0, 2 answers 2.0.
  run_cases({
      {"<", {}, kTrue},
      {"<", {S("a")}, kTrue},
      {"<", {L(1), L(2), B(true)}, "type error: cannot compare Long(2) with Bool(true)"},
      {"<", {L(2), L(1), B(true)}, kFalse},
      {"<", {D(-0.0), L(0)}, kTrue},
      {"<=", {L(1), D(1.0), L(2)}, kTrue},
      {">", {L(3), L(2), L(1)}, kTrue},
      {">=", {L(1), L(2)}, kFalse},
      {"<", {L(1), S("1")}, "type error: cannot compare Long(1) with Str(\"1\")"},
      {"<", {S("a"), S("ab"), S("b")}, kTrue},
      {"<", {S("b"), S("\xc3\xa9")}, kTrue},  // byte-wise: é (0xC3) after b
      {"<", {X("\x01"), X("\xff")}, kTrue},
      {"<", {K(7), K(3)}, kFalse},
      {"<", {B(false), B(true)}, kTrue},
      {"<", {U(0, 9), U(1, 0)}, kTrue},
      {"<", {I(5), L(6), R(7), D(7.5)}, kTrue},
      {"<",
       {R(1ull << 63), R(1ull << 63)},
       "type error: cannot compare Ref(EntityId(9223372036854775808)) with "
       "Ref(EntityId(9223372036854775808))"},
      {"<",
       {D(-std::numeric_limits<double>::quiet_NaN()), D(-1e308), L(0),
        D(std::numeric_limits<double>::quiet_NaN())},
       kTrue},
      // A value the reader may not see makes a chain false, not an error.
      {"<", {L(1), Sealed(9)}, kFalse},
      {">", {Sealed(9), S("a")}, kFalse},
      {"=", {}, kTrue},
      {"=", {L(1)}, kTrue},
      {"=", {L(1), D(1.0)}, kTrue},
      {"=", {L(0), D(-0.0)}, kFalse},
      {"=", {L(1), S("1")}, kFalse},
      {"==", {I(5), L(5), R(5)}, kTrue},
      {"=", {L(1), Sealed(9)}, kFalse},
      {"=", {Sealed(9), Sealed(9)}, kFalse},
      {"not=", {}, kFalse},
      {"not=", {L(1)}, kFalse},
      {"not=", {L(1), S("1")}, kTrue},
      {"!=", {L(1), L(1), L(2)}, kTrue},
      {"not=", {L(1), D(1.0)}, kFalse},
      {"not=", {L(1), Sealed(9)}, kFalse},
      {"max", {L(1), D(2.0), L(2)}, "Scalar(Double(TotalF64(2.0)))"},
      {"min", {L(1), D(1.0)}, "Scalar(Long(1))"},
      {"min", {S("b"), S("a"), S("c")}, "Scalar(Str(\"a\"))"},
      {"max", {S("x")}, "Scalar(Str(\"x\"))"},
      {"min", {}, "arity error: wrong number of arguments to min"},
      {"max", {L(1), S("a")}, "type error: cannot compare Str(\"a\") with Long(1)"},
      // The sealed value is reported even behind an incomparable pair.
      {"min",
       {L(1), S("a"), Sealed(9), Sealed(4)},
       "protection class 9 is not readable without its key"},
      {"max", {Sealed(4)}, "protection class 4 is not readable without its key"},
  });
}

// The numeric predicates take exactly one Long: another count is an arity error and a double given
// to even? a type error. true? and false? do not fail on such input, so a Long, a sealed value, no
// argument or two arguments simply give false.
TEST(CallBuiltin, PredicatesAndIdentity) {
  // The negative rows matter for odd?, since in C++ the remainder of -3 by 2 is -1 and a
  // comparison with 1 would miss it. Names are matched whole and with their case, so neither Inc
  // nor a/inc finds inc.
  run_cases({
      {"pos?", {L(1)}, kTrue},
      {"pos?", {L(0)}, kFalse},
      {"neg?", {L(-1)}, kTrue},
      {"zero?", {L(0)}, kTrue},
      {"odd?", {L(-3)}, kTrue},
      {"even?", {L(-4)}, kTrue},
      {"even?", {L(kMinLong)}, kTrue},
      {"even?", {D(2.0)}, "type error: even? cannot be applied to [Double(TotalF64(2.0))]"},
      {"zero?", {}, "arity error: wrong number of arguments to zero?"},
      {"neg?", {L(1), L(2)}, "arity error: wrong number of arguments to neg?"},
      {"true?", {B(true)}, kTrue},
      {"true?", {L(1)}, kFalse},
      {"true?", {}, kFalse},
      {"true?", {B(true), B(true)}, kFalse},
      {"false?", {B(false)}, kTrue},
      {"false?", {Sealed(9)}, kFalse},
      {"identity", {Sealed(9)}, "Scalar(" + kSealedDebug + ")"},
      {"identity", {}, "arity error: wrong number of arguments to identity"},
      {"a/inc", {L(1)}, "unsupported: unknown function or predicate a/inc"},
      {"", {}, "unsupported: unknown function or predicate "},
      {"Inc", {L(1)}, "unsupported: unknown function or predicate Inc"},
  });
}

// Lengths and positions count code points, not bytes: the text with é is six bytes long but counts
// 5, and subs from 1 to 3 yields é and l, which are three bytes. The end is exclusive and cut to
// the text's length, so "abc" from 1 to 10 is "bc". A start past the end, or an end before the
// start, gives an empty text, while a negative position is a type error.
TEST(CallBuiltin, TextFunctions) {
  // Missing arguments are type errors that quote what was given, not arity errors, and surplus
  // ones are ignored. str writes a marker in place of a sealed value and prints 2.0 as 2.
  // Upper-casing can lengthen a text, as ß becomes SS, so it cannot work one character for one.
  // Some literals are split in two because a hex escape takes in every hex digit that follows:
  // without the break, the b after \x80 would be read as part of the escape.
  run_cases({
      {"str", {L(1), D(2.0), S("x"), B(true)}, "Scalar(Str(\"12xtrue\"))"},
      {"str", {}, "Scalar(Str(\"\"))"},
      {"str", {Sealed(9), K(3)}, "Scalar(Str(\"#tavoro/redacted:kw3\"))"},
      {"count", {S("h\xc3\xa9llo")}, "Scalar(Long(5))"},
      {"count",
       {S("a\xf0\x9f\x98\x80"
          "b"),
        L(1)},
       "Scalar(Long(3))"},
      {"count", {S("")}, "Scalar(Long(0))"},
      {"count", {}, "type error: count cannot be applied to []"},
      {"count", {X("ab")}, "type error: count cannot be applied to [Bytes([97, 98])]"},
      {"subs", {S("h\xc3\xa9llo"), L(1), L(3)}, "Scalar(Str(\"\xc3\xa9l\"))"},
      {"subs", {S("abc"), L(5)}, "Scalar(Str(\"\"))"},
      {"subs", {S("abc"), L(1)}, "Scalar(Str(\"bc\"))"},
      {"subs", {S("abc"), L(1), L(10)}, "Scalar(Str(\"bc\"))"},
      {"subs", {S("abc"), L(2), L(1)}, "Scalar(Str(\"\"))"},
      {"subs", {S("abc"), L(0), L(0)}, "Scalar(Str(\"\"))"},
      {"subs", {S("abc"), L(1), L(2), S("ignored")}, "Scalar(Str(\"b\"))"},
      {"subs",
       {S("a\xf0\x9f\x98\x80"
          "b"),
        L(1), L(2)},
       "Scalar(Str(\"\xf0\x9f\x98\x80\"))"},
      {"subs", {S("abc"), L(-1)}, "type error: subs cannot be applied to [Str(\"abc\"), Long(-1)]"},
      {"subs",
       {S("abc"), L(0), L(-1)},
       "type error: subs cannot be applied to [Str(\"abc\"), Long(0), Long(-1)]"},
      {"subs", {S("abc")}, "type error: subs cannot be applied to [Str(\"abc\")]"},
      {"subs",
       {S("abc"), D(1.0)},
       "type error: subs cannot be applied to [Str(\"abc\"), Double(TotalF64(1.0))]"},
      {"subs", {}, "type error: subs cannot be applied to []"},
      {"upper-case",
       {S("stra\xc3\x9f"
          "e")},
       "Scalar(Str(\"STRASSE\"))"},
      {"upper-case", {S("abc"), L(5)}, "Scalar(Str(\"ABC\"))"},
      // Dotless i upper-cases to I; capital dotted I lower-cases to i and a combining dot
      // above, which the debug form escapes.
      {"upper-case", {S("\xc4\xb1")}, "Scalar(Str(\"I\"))"},
      {"lower-case", {S("\xc4\xb0")}, "Scalar(Str(\"i\\u{307}\"))"},
      {"lower-case", {S("I")}, "Scalar(Str(\"i\"))"},
      // Capital sigma becomes the final form at a word's end only: ΟΔΟΣ to οδος.
      {"lower-case",
       {S("\xce\x9f\xce\x94\xce\x9f\xce\xa3")},
       "Scalar(Str(\"\xce\xbf\xce\xb4\xce\xbf\xcf\x82\"))"},
      {"lower-case", {S("\xce\xa3\xce\x91")}, "Scalar(Str(\"\xcf\x83\xce\xb1\"))"},
      {"upper-case", {S("\xf0\x90\x90\xa8")}, "Scalar(Str(\"\xf0\x90\x90\x80\"))"},  // Deseret
      {"upper-case", {}, "type error: upper-case cannot be applied to []"},
      {"lower-case", {L(1)}, "type error: lower-case cannot be applied to [Long(1)]"},
      {"starts-with?", {S("abc"), S("")}, kTrue},
      {"starts-with?", {S("abc"), S("ab"), L(1)}, kTrue},
      {"ends-with?", {S("a"), S("abc")}, kFalse},
      {"ends-with?", {S("abc"), S("bc")}, kTrue},
      {"includes?", {S("h\xc3\xa9llo"), S("\xc3\xa9l")}, kTrue},
      {"includes?", {S("abc"), S("d")}, kFalse},
      {"includes?",
       {S("abc"), L(1)},
       "type error: includes? cannot be applied to [Str(\"abc\"), Long(1)]"},
      {"starts-with?", {S("abc")}, "type error: starts-with? cannot be applied to [Str(\"abc\")]"},
  });
}

TEST(IsBuiltin, ExactlyTheBuiltinNames) {
  // min, max and count are listed although they are aggregates too; the two sets of names are
  // separate.
  const char* names[] = {
      "+",        "-",     "*",     "/",          "quot",       "rem",          "mod",
      "inc",      "dec",   "abs",   "min",        "max",        "str",          "<",
      ">",        "<=",    ">=",    "=",          "==",         "not=",         "!=",
      "pos?",     "neg?",  "zero?", "odd?",       "even?",      "true?",        "false?",
      "identity", "count", "subs",  "upper-case", "lower-case", "starts-with?", "ends-with?",
      "includes?"};
  // Catches a name dropped from the list by accident. A new builtin needs its name above and this
  // number raised.
  EXPECT_EQ(std::size(names), 36u);
  for (const char* name : names) {
    EXPECT_TRUE(is_builtin(name)) << name;
    // Every builtin dispatches to itself, never to the unknown-name error.
    const auto result = call_builtin(name, {});
    // With no arguments many of these calls fail on arity or type, which is fine here. Unsupported
    // alone would mean that the dispatch did not know a name is_builtin accepts.
    EXPECT_TRUE(result.has_value() || result.error().kind != QueryEngineError::Kind::Unsupported)
        << name;
  }
  // Near misses: another case, a trailing space, a missing or an added question mark. sum is known
  // as an aggregate only.
  for (const char* name : {"", "a/inc", "Inc", "inc ", "sum", "<>", "starts-with", "identity?"}) {
    EXPECT_FALSE(is_builtin(name)) << name;
  }
}

}  // namespace
}  // namespace tavoro::query
