/*
 * Checks the state that one evaluation of a query carries: what a new context holds, which
 * database is the default, how charges use up fuel or are stopped by a flag, how the rule memo
 * files tuples under keys and ids, and which variables a query's table lists. Rules and queries
 * are parsed from EDN text, while memo keys and tuples are built by hand. Each test makes its own
 * context or memo.
 */
#include "tavoro/query/exec/exec_context.hpp"

#include <gtest/gtest.h>

#include "edn_reader.hpp"
#include "tavoro/query/plan/query_parser.hpp"

namespace tavoro::query {
namespace {

using core::DatomValue;
using testing::edn;

// The text must hold one well-formed rule; a failed parse is reported with that text.
Rule rule(std::string_view text) {
  auto parsed = parse_rule(edn(text));
  EXPECT_TRUE(parsed) << text;
  return *parsed;
}

TEST(ExecContextTest, NewContextGroupsRulesByName) {
  const db::Db db = db::empty_db(db::Schema{});
  // The two definitions of r are split by one of q, so grouping has to go by name and not by
  // neighbouring position.
  std::vector<Rule> rules = {rule("[(r ?a) [?a :x 1]]"), rule("[(q ?b) [?b :y 1]]"),
                             rule("[(r ?a) [?a :z 1]]")};
  const ExecContext context =
      new_exec_context(SourceMap{{"$", &db}}, rules, VariableTable({"?a", "?b"}));
  ASSERT_EQ(context.rules.size(), 2u);
  EXPECT_EQ(context.rules.at("q"), (std::vector<Rule>{rules[1]}));
  // Definitions of one name keep the order they were given in: the first and the third.
  EXPECT_EQ(context.rules.at("r"), (std::vector<Rule>{rules[0], rules[2]}));
  // The context keeps the caller's pointer, so the database must outlive it.
  EXPECT_EQ(context.sources.at("$"), &db);
  EXPECT_EQ(context.fuel_left, kUnlimitedFuel);
  EXPECT_EQ(context.datoms_visited, 0u);
  EXPECT_FALSE(context.changed);
  EXPECT_EQ(context.memo.size(), 0u);
  EXPECT_EQ(context.function_extension, nullptr);
  EXPECT_EQ(context.protection_view.reader, nullptr);
  EXPECT_EQ(context.protection_view.hidden, nullptr);
  EXPECT_EQ(context.variables.size(), 2u);
}

TEST(ExecContextTest, DefaultDatabase) {
  const db::Db a = db::empty_db(db::Schema{});
  const db::Db b = db::empty_db(db::Schema{});
  const db::Db plain = db::empty_db(db::Schema{});
  // With no plain $, $a is chosen although $b is listed first.
  EXPECT_EQ(default_database(SourceMap{{"$b", &b}, {"$a", &a}}), &a);
  EXPECT_EQ(default_database(SourceMap{{"$a", &a}, {"$", &plain}}), &plain);
  EXPECT_EQ(default_database(SourceMap{}), nullptr);
}

TEST(ExecContextTest, FuelRunsOutAtZeroAndCancellationStopsCharging) {
  ExecContext context = new_exec_context({}, {}, {});
  // Two units pay for one datom and one pass. Both cost a unit but only the datom counts as
  // visited, so fuel ends at 0 and the count at 1.
  context.fuel_left = 2;
  EXPECT_TRUE(context.charge_datom());
  EXPECT_TRUE(context.charge_pass());
  EXPECT_EQ(context.fuel_left, 0u);
  EXPECT_EQ(context.datoms_visited, 1u);
  EXPECT_EQ(context.charge_datom().error(), QueryEngineError::fuel_exhausted());
  EXPECT_EQ(context.charge_pass().error(), QueryEngineError::fuel_exhausted());
  EXPECT_EQ(context.datoms_visited, 1u);

  auto flag = std::make_shared<std::atomic<bool>>(false);
  // Fuel is refilled first, so that the refusals below can only come from the flag.
  context.fuel_left = kUnlimitedFuel;
  context.cancel = flag;
  EXPECT_TRUE(context.charge_datom());
  flag->store(true);
  EXPECT_TRUE(context.cancelled());
  EXPECT_FALSE(context.charge_datom());
  EXPECT_FALSE(context.charge_pass());
  // One datom from the first half and one from before the flag was raised; refused charges add
  // nothing.
  EXPECT_EQ(context.datoms_visited, 2u);
}

TEST(ExecContextTest, MemoOnlyGrowsAndRefusesWritesWhileRead) {
  RuleMemo memo;
  const RuleKey key{"r", {DatomValue::long_value(5), std::nullopt}};
  // The same number as a ref makes a different key, so the two must not share tuples.
  const RuleKey ref_key{"r", {DatomValue::ref(core::EntityId{5}), std::nullopt}};
  EXPECT_NE(key, ref_key);
  EXPECT_TRUE(memo.insert(key, {DatomValue::long_value(2)}));
  EXPECT_TRUE(memo.insert(key, {DatomValue::long_value(1)}));
  // The result tells whether the tuple was new, so a repeat gives false.
  EXPECT_FALSE(memo.insert(key, {DatomValue::long_value(2)}));
  // Tuples come back sorted: 1 before 2, although 2 went in first.
  EXPECT_EQ(memo.tuples(key),
            (std::vector<Tuple>{{DatomValue::long_value(1)}, {DatomValue::long_value(2)}}));
  EXPECT_TRUE(memo.tuples(ref_key).empty());
  // Two tuples under one key count once, and asking for the tuples of an unknown key has not added
  // it.
  EXPECT_EQ(memo.size(), 1u);
  memo.read(key, [&](const RuleMemo::TupleSet* set) {
    ASSERT_NE(set, nullptr);
    // The callback holds a pointer into the memo, so a write during the read is refused with an
    // exception.
    EXPECT_THROW(memo.insert(ref_key, {}), std::logic_error);
  });
  // This gives true only if the refused insert stored nothing and the end of the read allows
  // writes again.
  EXPECT_TRUE(memo.insert(ref_key, {}));
}

// Keys of several names and arities share the memo's storage: each must come back whole, under
// one id, however many keys were added after it.
TEST(ExecContextTest, MemoKeepsEachKeyUnderOneId) {
  RuleMemo memo;
  // These keys are easy to confuse: one name with several arities, one arity under two names, a
  // value and an open argument swapped, a name that begins with another, and a long and a ref of
  // one number.
  std::vector<RuleKey> keys = {
      {"r", {}},
      {"r", {std::nullopt}},
      {"q", {std::nullopt}},
      {"r", {DatomValue::str("a"), std::nullopt}},
      {"r", {std::nullopt, DatomValue::str("a")}},
      {"reports", {DatomValue::long_value(5), std::nullopt}},
      {"reports", {DatomValue::ref(core::EntityId{5}), std::nullopt}},
  };
  for (std::int64_t n = 0; n < 500; ++n)
    keys.push_back({n % 2 == 0 ? "q" : "r", {DatomValue::long_value(n), std::nullopt}});
  // Ids are handed out from 0 in the order keys are first met, so the position in the list is the
  // expected id.
  for (std::size_t i = 0; i < keys.size(); ++i)
    EXPECT_EQ(memo.intern(keys[i]), i);
  ASSERT_EQ(memo.key_count(), keys.size());
  // The second pass starts once all 507 keys are in, so it shows that growth changed neither ids
  // nor stored keys.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const auto id = static_cast<RuleId>(i);
    EXPECT_EQ(memo.intern(keys[i]), id);
    EXPECT_TRUE(memo.key(id) == RuleKeyView(keys[i])) << i;
    // A view of a stored key must hash like the key it was made from, or a lookup by one would
    // miss the other.
    EXPECT_EQ(RuleKeyHash{}(memo.key(id)), RuleKeyHash{}(keys[i]));
  }
  EXPECT_EQ(memo.key_count(), keys.size());
}

// A memo takes the room of the one its thread dropped last: none of that memo's keys, tuples
// or callees may show through.
TEST(ExecContextTest, MemoAfterADroppedOneStartsEmpty) {
  const auto key_of = [](std::int64_t n) {
    return RuleKey{"r", {DatomValue::long_value(n), std::nullopt}};
  };
  {
    RuleMemo dropped;
    for (std::int64_t n = 0; n < 500; ++n)
      ASSERT_TRUE(dropped.insert(key_of(n), {DatomValue::long_value(n + 1)}));
    // Callees go to id 0, which key 7 takes in the next memo, so any left behind would show there.
    const RuleId callees[] = {1, 2};
    dropped.set_callees(0, callees);
  }
  RuleMemo memo;
  EXPECT_EQ(memo.key_count(), 0u);
  EXPECT_EQ(memo.size(), 0u);
  memo.read(key_of(7), [](const RuleMemo::TupleSet* set) { EXPECT_EQ(set, nullptr); });
  // Key 7 had id 7 in the dropped memo; here it is the first one met and gets 0.
  EXPECT_EQ(memo.intern(key_of(7)), 0u);
  // A key that is interned but has no tuples yet gives null.
  EXPECT_EQ(memo.find(0), nullptr);
  EXPECT_TRUE(memo.callees(0).empty());
  EXPECT_TRUE(memo.insert(key_of(7), {DatomValue::long_value(9)}));
  EXPECT_EQ(memo.intern(key_of(0)), 1u);
  // The dropped memo held 8 under this key, so a leftover would stand beside the 9.
  EXPECT_EQ(memo.tuples(key_of(7)), (std::vector<Tuple>{{DatomValue::long_value(9)}}));
  EXPECT_TRUE(memo.tuples(key_of(0)).empty());
}

TEST(ExecContextTest, QueryVariableTableReachesEveryDepth) {
  // Several names occur at one depth only: ?i in :in, ?hidden inside not-join, ?o1 and ?t inside
  // an or-join branch, ?c in a collection binding. The blank _ must not be listed.
  const auto query = parse_query(
      edn("[:find ?a (count ?b) :with ?w :in $ [?i ...] :where [?a :x ?b] "
          "(not-join [?a] [?a :y ?hidden]) (or-join [?a] (and [?a :z ?o1] [(f ?o1) [[?t _]]])) "
          "[(g ?a) [?c ...]] (r ?a ?w)]"));
  ASSERT_TRUE(query) << query.error().message();
  // ?p, ?q and ?inner occur in the rule alone, so they reach the table only if rule heads and
  // bodies are walked too.
  const std::vector<Rule> rules = {rule("[(r [?p] ?q) [?p :k ?inner] [(h ?inner) ?q]]")};
  const VariableTable table = query_variable_table(*query, rules);
  EXPECT_EQ(std::vector<std::string>(table.names().begin(), table.names().end()),
            (std::vector<std::string>{"?a", "?b", "?c", "?hidden", "?i", "?inner", "?o1", "?p",
                                      "?q", "?t", "?w"}));
}

}  // namespace
}  // namespace tavoro::query
