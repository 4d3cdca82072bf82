/*
 * Checks the EDN reader from four sides: the value read for each kind of form, the message and
 * offset of each fault, the nesting cap, and a round trip through the library's printer. The first
 * two run tables of texts through read_edn, the cap is tested with generated text, and the round
 * trip uses edn(), whose exception is checked as well.
 */
#include "edn_reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace tavoro::testing {
namespace {

using core::EdnKind;
using core::EdnValue;

// Each row: text, then the debug form of what it reads to (kinds and payloads both visible).
TEST(EdnReader, ReadsEveryKind) {
  struct Case {
    const char* text;
    // The debug form shows the kind as well as the payload, so a Long 1 cannot pass for a Double
    // or a Symbol.
    const char* debug;
  } cases[] = {
      {"nil", "Nil"},
      {"true", "Bool(true)"},
      {" false ", "Bool(false)"},
      {"-42", "Long(-42)"},
      {"+7", "Long(7)"},
      {"9223372036854775807", "Long(9223372036854775807)"},
      {"-9223372036854775808", "Long(-9223372036854775808)"},
      {"1.5", "Double(1.5)"},
      {"-2e3", "Double(-2000.0)"},
      {"##-Inf", "Double(-inf)"},
      {R"("a\"b\\c\n\t\u00e9\u{1f600}\ud83d\ude00")",
       "Str(\"a\\\"b\\\\c\\n\\té\U0001F600\U0001F600\")"},
      {":find", "Keyword(Keyword { namespace: None, name: \"find\" })"},
      {":db/ident", "Keyword(Keyword { namespace: Some(\"db\"), name: \"ident\" })"},
      {"?e", "Symbol(\"?e\")"},
      {"...", "Symbol(\"...\")"},
      {"$hist", "Symbol(\"$hist\")"},
      {"%", "Symbol(\"%\")"},
      {"-", "Symbol(\"-\")"},
      {"ns/f", "Symbol(\"ns/f\")"},
      {"(a 1)", "List([Symbol(\"a\"), Long(1)])"},
      {"[1, 2 ; two\n 3]", "Vector([Long(1), Long(2), Long(3)])"},
      {"{:b 1 :a 2}",
       "Map([(Keyword(Keyword { namespace: None, name: \"b\" }), Long(1)), "
       "(Keyword(Keyword { namespace: None, name: \"a\" }), Long(2))])"},
      {"#{3 1}", "Set([Long(3), Long(1)])"},
      {"#inst 12", "Tagged(\"inst\", Long(12))"},
      {"#uuid \"x\"", "Tagged(\"uuid\", Str(\"x\"))"},
      {"[1 #_ 2 #_#_ 3 4 5]", "Vector([Long(1), Long(5)])"},
      {"[a#{}]", "Vector([Symbol(\"a#\"), Map([])])"},
      {"[]", "Vector([])"},
  };
  for (const auto& c : cases) {
    auto value = read_edn(c.text);
    // The assertion has to come before *value is used, as a failed read holds no value. It also
    // ends the test at the first row that does not read.
    ASSERT_TRUE(value) << c.text << ": " << value.error().message;
    EXPECT_EQ(core::edn_debug_string(*value), c.debug) << c.text;
  }
  // NaN does not equal itself, so it is checked with isnan, apart from the table.
  auto nan = read_edn("##NaN");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(nan->as_double()));
}

// Offsets count bytes from 0. An unterminated string points at its opening quote and a bad escape
// at its backslash, while an unclosed collection points at the end of the text: "[1 2" fails at 4.
TEST(EdnReader, ReportsTheFirstFaultWithItsOffset) {
  struct Case {
    std::string text;
    const char* message;
    std::uint64_t offset;
  } cases[] = {
      {"", "unexpected end of input", 0},
      {"[1 2", "expected ] before end of input", 4},
      {"(1]", "unmatched delimiter ]", 2},
      {"1 2", "unexpected trailing input", 2},
      {"{:a}", "map literal must have an even number of forms", 0},
      {"[\"abc", "unterminated string", 1},
      {"\"a\\qb\"", "invalid escape \\q", 2},
      {"\"\\u12\"", "invalid unicode escape", 1},
      {"\"\\udc00\"", "invalid unicode escape", 1},
      {"\"\\u{110000}\"", "invalid unicode escape", 1},
      {"9223372036854775808", "integer out of range", 0},
      {"1e400", "number out of range", 0},
      {"[12abc]", "invalid number 12abc", 1},
      {"1N", "invalid number 1N", 0},
      {": x", "empty keyword", 0},
      {"::x", "invalid keyword ::x", 0},
      {"\\a", "characters are not supported", 0},
      {"#:a{}", "invalid dispatch #:", 0},
      {"##Foo", "unknown symbolic value ##Foo", 0},
      {"[@]", "unexpected character @", 1},
      {"[\"ok\" \"\xff\"]", "invalid UTF-8", 7},
      {"\"\xc0\x80\"", "invalid UTF-8", 1},
  };
  for (const auto& c : cases) {
    auto value = read_edn(c.text);
    ASSERT_FALSE(value) << c.text;
    // Compares message and offset together, so the right fault reported at the wrong place still
    // fails.
    EXPECT_EQ(value.error(), (EdnReadError{c.message, c.offset})) << c.text;
  }
}

TEST(EdnReader, CapsNestingInsteadOfExhaustingTheStack) {
  // The outermost bracket is read at depth 0, so 512 of them reach depth 511 and are still
  // allowed.
  const std::string ok = std::string(kEdnReadMaxDepth, '[') + std::string(kEdnReadMaxDepth, ']');
  EXPECT_TRUE(read_edn(ok));
  const std::string deep(100000, '[');
  // The first bracket over the cap is the one at depth 512, and with one byte for each level that
  // is also its offset.
  EXPECT_EQ(read_edn(deep).error(),
            (EdnReadError{"nesting deeper than 512 levels", kEdnReadMaxDepth}));
  // Tags and discards recurse without brackets, so each needs its own check that the cap applies.
  std::string tags;
  for (int i = 0; i < 100000; ++i)
    tags += "#t ";
  EXPECT_EQ(read_edn(tags + "1").error().message, "nesting deeper than 512 levels");
  std::string discards;
  for (int i = 0; i < 100000; ++i)
    discards += "#_";
  EXPECT_EQ(read_edn(discards + "1 2").error().message, "nesting deeper than 512 levels");
}

TEST(EdnReader, ReadsBackWhatThePrinterWrites) {
  // The texts include forms that are easy to lose in printing: a control character, negative zero,
  // a small exponent, an escaped quote and symbols such as $ and "...".
  const char* texts[] = {
      R"({:a [1 "x\u{7}"], :b #{nil -0.0 1e-5}, :c (#inst 12 $ ?x)})",
      R"([:find ?e :in $ [?a ...] :where [?e :a/b "q\"uote"] (not [?e :c _])])",
  };
  for (const char* text : texts) {
    const EdnValue first = edn(text);
    // Compares values and not text, because the printer may space or escape things differently
    // from the input.
    EXPECT_EQ(edn(core::edn_to_string(first)), first) << text;
  }
  // The cast discards the [[nodiscard]] result; only the throw matters here.
  EXPECT_THROW((void)edn("[1"), std::invalid_argument);
}

}  // namespace
}  // namespace tavoro::testing
