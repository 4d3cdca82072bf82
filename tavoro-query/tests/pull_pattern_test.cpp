/*
 * Checks the pull pattern parser by rendering each accepted pattern as a short text and comparing
 * that text, or the error message, with a table. parse() reads the EDN text, hands it to
 * parse_pull_pattern and passes the outcome to the two describe() overloads, which call each other
 * for sub-patterns. The ids in the expected texts follow from the declaration order in people(),
 * so the two have to change together. The nesting test skips the text form and builds its patterns
 * as values.
 */
#include "tavoro/query/pull/pull_pattern.hpp"

#include <gtest/gtest.h>

#include <string>

#include "edn_reader.hpp"
#include "pull_fixture.hpp"

namespace tavoro::query {
namespace {

using core::EdnValue;
using ::tavoro::testing::edn;
using testing::PullDb;

// PullDb numbers an attribute 200 plus the count declared before it, so a new one belongs at the
// end: placed earlier, it would shift the ids the tables expect.
db::Db people() {
  PullDb fx;
  fx.attribute("person/name", core::ValueType::Str);   // 200
  fx.attribute("person/friend", core::ValueType::Ref,  // 201
               core::Cardinality::Many);
  fx.attribute("person/email", core::ValueType::Str);  // 202
  return fx.build();
}

// Declared ahead because a spec with a sub-pattern renders that pattern, which in turn renders its
// own specs.
std::string describe(const PullPattern& pattern);

// One spec as `key@id`, `rev` first for a reverse spec, then its options.
std::string describe(const PullSpec& spec) {
  // The key keeps its underscore while the id is that of the forward attribute, so :person/_friend
  // gives "rev person/_friend@201".
  std::string out = spec.target.direction == PullTarget::Direction::Reverse ? "rev " : "";
  out += core::keyword_text(spec.target.key) + "@" + std::to_string(spec.target.attribute.value);
  // A limit of neither kind prints nothing, which keeps a spec without :limit apart from one with
  // :limit nil or :limit 0.
  if (spec.limit.kind == PullLimit::Kind::Unlimited) out += " lim=nil";
  if (spec.limit.kind == PullLimit::Kind::AtMost) out += " lim=" + std::to_string(spec.limit.n);
  // An empty depth stands for the unbounded "..." form; a depth of 0 is a value of its own and
  // prints rec=0.
  if (spec.nesting.kind == PullNesting::Kind::Recurse) {
    out += " rec=" + (spec.nesting.depth ? std::to_string(*spec.nesting.depth) : "...");
  }
  if (spec.nesting.kind == PullNesting::Kind::Subpattern) {
    out += " sub=" + describe(*spec.nesting.subpattern);
  }
  // Options come out in a fixed order, nesting before alias and default, whatever order the
  // pattern wrote them in.
  if (spec.alias) out += " as=" + core::edn_to_string(*spec.alias);
  if (spec.default_value) out += " def=" + core::edn_to_string(*spec.default_value);
  return out;
}

std::string describe(const PullPattern& pattern) {
  std::string out = "[";
  // The text starts as "[", so a size above 1 means that an element is already there and a
  // separator is due.
  auto add = [&out](const std::string& part) { out += (out.size() > 1 ? ", " : "") + part; };
  // The wildcard and the id are flags, so their position and repeats are lost: [:db/id :db/id *]
  // gives "[*, id]". Specs keep both.
  if (pattern.wildcard) add("*");
  if (pattern.include_db_id) add("id");
  for (const PullSpec& spec : pattern.specs)
    add(describe(spec));
  return out + "]";
}

// Failures get a prefix, so one string comparison covers both outcomes; a rendered pattern starts
// with a bracket and can't be taken for an error.
std::string parse(const db::Db& db, std::string_view text) {
  auto parsed = parse_pull_pattern(db, edn(text));
  return parsed ? describe(*parsed) : "error: " + parsed.error().message();
}

// The parser looks at form, not at value types: a string attribute such as :person/email accepts a
// recursion depth. An option keyword counts by its name alone, so :x/as works as :as, and the last
// of two :as options wins.
TEST(PullPatternTest, ParsesEveryElementKind) {
  const db::Db db = people();
  const struct {
    std::string_view pattern;
    std::string_view parsed;
  } cases[] = {
      {"[]", "[]"},
      {"(:person/name)", "[person/name@200]"},
      {"[:db/id :db/id *]", "[*, id]"},
      {"[* :person/name :person/name]", "[*, person/name@200, person/name@200]"},
      {"[:person/_friend]", "[rev person/_friend@201]"},
      {"[[:person/name :limit nil]]", "[person/name@200 lim=nil]"},
      {"[[:person/name :limit 0 :default :none]]", "[person/name@200 lim=0 def=:none]"},
      {"[[:person/name :x/as :n]]", "[person/name@200 as=:n]"},
      {"[[:person/name :as :a :as :b]]", "[person/name@200 as=:b]"},
      {"[[:person/name :as \"n\" :default [1]]]", "[person/name@200 as=\"n\" def=[1]]"},
      {"[{:person/friend 0}]", "[person/friend@201 rec=0]"},
      {"[{:person/friend ...}]", "[person/friend@201 rec=...]"},
      {"[{:person/friend [:person/name {:person/friend 2}]}]",
       "[person/friend@201 sub=[person/name@200, person/friend@201 rec=2]]"},
      {"[{[:person/friend :limit 3 :as :f] (:db/id)}]", "[person/friend@201 lim=3 sub=[id] as=:f]"},
      {"[{:person/name [] :person/email 1}]", "[person/name@200 sub=[], person/email@202 rec=1]"},
      {"[{:person/_friend [*]}]", "[rev person/_friend@201 sub=[*]]"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse(db, c.pattern), c.parsed) << c.pattern;
}

// :db/id is special only as a bare element; as a map key or at the head of an option vector it is
// looked up like any ident and fails. A bad depth is reported before the unknown ident it belongs
// to, but an unknown ident before its bad options.
TEST(PullPatternTest, ReportsTheFirstFault) {
  const db::Db db = people();
  const struct {
    std::string_view pattern;
    std::string_view message;
  } cases[] = {
      {"{:person/name 1}", "error: query parse error: pull pattern must be a vector"},
      {":person/name", "error: query parse error: pull pattern must be a vector"},
      {"[{:person/friend :person/name}]",
       "error: query parse error: pull pattern must be a vector"},
      {"[1]", "error: query parse error: bad pull spec 1"},
      {"[foo]", "error: query parse error: bad pull spec foo"},
      {"[\"x\"]", "error: query parse error: bad pull spec \"x\""},
      {"[#{:person/name}]", "error: query parse error: bad pull spec #{:person/name}"},
      {"[{:person/friend -1}]", "error: query parse error: bad recursion depth"},
      {"[[]]", "error: query parse error: empty attribute spec"},
      {"[[\"a\" :as :b]]", "error: query parse error: bad attribute spec [\"a\" :as :b]"},
      {"[{\"a\" [:person/name]}]", "error: query parse error: bad attribute spec \"a\""},
      {"[{(:person/name) 1}]", "error: query parse error: bad attribute spec (:person/name)"},
      {"[[:person/name :limit]]", "error: query parse error: attribute option requires a value"},
      {"[[:person/name :size 3]]", "error: query parse error: unknown attribute option :size"},
      {"[[:person/name \"as\" :n]]", "error: query parse error: unknown attribute option \"as\""},
      {"[[:person/name :limit -1]]", "error: query parse error: bad :limit value"},
      {"[[:person/name :limit 2.5]]", "error: query parse error: bad :limit value"},
      {"[[:person/name :limit \"3\"]]", "error: query parse error: bad :limit value"},
      {"[:person/age]", "error: unknown ident :person/age"},
      {"[:person/_age]", "error: unknown ident :person/age"},
      {"[:_]", "error: unknown ident :"},
      {"[[:db/id :as :id]]", "error: unknown ident :db/id"},
      {"[{:db/id [:person/name]}]", "error: unknown ident :db/id"},
      // Element order decides which fault is reported, depth first into sub-patterns.
      {"[:person/age 1]", "error: unknown ident :person/age"},
      {"[{:person/friend [1]} :person/age]", "error: query parse error: bad pull spec 1"},
      {"[{:person/age -1}]", "error: query parse error: bad recursion depth"},
      {"[[:person/age :size 1]]", "error: unknown ident :person/age"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse(db, c.pattern), c.message) << c.pattern;
}

TEST(PullPatternTest, RefusesPatternsNestedPastTheLimit) {
  const db::Db db = people();
  // Level 0 is the plain [:person/name]; each further level wraps the pattern in a vector holding
  // one :person/friend map.
  auto nested = [](std::size_t levels) {
    EdnValue pattern = edn("[:person/name]");
    for (std::size_t i = 0; i < levels; ++i) {
      pattern = EdnValue::vector(
          {EdnValue::map({{EdnValue::keyword(core::make_keyword("person", "friend")), pattern}})});
    }
    return pattern;
  };
  // The limit itself is still accepted; one level more is the first refusal.
  EXPECT_TRUE(parse_pull_pattern(db, nested(kMaxPullNesting)));
  auto deep = parse_pull_pattern(db, nested(kMaxPullNesting + 1));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "query parse error: pull pattern nests too deeply");
}

}  // namespace
}  // namespace tavoro::query
