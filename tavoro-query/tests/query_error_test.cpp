/*
 * Pins the exact text that query errors and :in bindings print. The first table pairs errors,
 * built through their factories, with literals and sends each through message(),
 * display_query_error and fmt, so the three paths cannot drift apart. The second parses EDN text
 * with parse_in_binding and prints the result with debug_in_binding, so a row there fails if
 * either the parser or the printer changes.
 */
#include <gtest/gtest.h>

#include "edn_reader.hpp"
#include "tavoro/query/plan/query_parser.hpp"
#include "tavoro/query/query_error.hpp"

namespace tavoro::query {
namespace {

using E = QueryEngineError;

TEST(QueryEngineError, MessagesOfEveryVariant) {
  const struct {
    E error;
    const char* message;
  } rows[] = {
      {E::parse("bad clause 7"), "query parse error: bad clause 7"},
      {E::parse(""), "query parse error: "},
      {E::edn_parse("x", 17), "EDN parse error at offset 17: x"},
      {E::unknown_ident(core::make_keyword(std::nullopt, "foo")), "unknown ident :foo"},
      {E::unknown_ident(core::make_keyword("person", "name")), "unknown ident :person/name"},
      {E::unknown_source("$hist"), "unknown database source $hist"},
      {E::unbound_variable("?x"), "unbound variable ?x"},
      {E::arity("query takes 2 inputs, got 1"), "arity error: query takes 2 inputs, got 1"},
      {E::type("cannot ground {}"), "type error: cannot ground {}"},
      {E::unsupported("unknown rule r"), "unsupported: unknown rule r"},
      {E::fuel_exhausted(), "query fuel exhausted"},
      {E::protection_unreadable(73), "protection class 73 is not readable without its key"},
      {E::protection_unreadable(UINT64_MAX),
       "protection class 18446744073709551615 is not readable without its key"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.error.message(), row.message);
    // The buffer starts non-empty because display_query_error has to append: if it assigned to
    // out, the "> " would be lost.
    std::string out = "> ";
    display_query_error(row.error, out);
    EXPECT_EQ(out, std::string("> ") + row.message);
    EXPECT_EQ(fmt::format("{}", row.error), row.message);
  }
  EXPECT_EQ(static_cast<int>(E::Kind::ProtectionUnreadable), 9);
}

TEST(InBindingDebug, VariantNameThenQuotedPayload) {
  const struct {
    const char* text;
    const char* debug;
  } rows[] = {
      {"$", R"(Db("$"))"},
      {"%", "Rules"},
      {"?x", R"(Scalar("?x"))"},
      {"[?a ?b]", R"(Tuple(["?a", "?b"]))"},
      {"[]", "Tuple([])"},
      {"[?c ...]", R"(Coll("?c"))"},
      {"[[?d ?e]]", R"(Rel(["?d", "?e"]))"},
  };
  for (const auto& row : rows) {
    auto binding = parse_in_binding(tavoro::testing::edn(row.text));
    // A failed parse must stop the test here, since binding is dereferenced below.
    ASSERT_TRUE(binding) << row.text;
    std::string out;
    debug_in_binding(*binding, out);
    EXPECT_EQ(out, row.debug) << row.text;
  }
  // Names are quoted as the printer quotes strings.
  std::string out;
  // The name is four characters, with a real quote and a real tab. The printer writes those two as
  // \" and \t, so six characters stand between the outer quotes.
  debug_in_binding(InBinding{InBinding::Db{"$w\"\t"}}, out);
  EXPECT_EQ(out, R"(Db("$w\"\t"))");
}

}  // namespace
}  // namespace tavoro::query
