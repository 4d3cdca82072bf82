/*
 * Tests rows of variable bindings: how values unify, how binding extends or rejects a row, and how
 * rows are ordered, deduplicated, compared and restricted. The helpers share one VariableTable,
 * which turns names into the ids that rows are indexed by, so id and row agree on the numbering.
 * Two tests build random rows next to a std::map holding the same bindings and require the same
 * answers from both. Another moves rows between threads.
 */
#include "tavoro/query/exec/row.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <thread>

namespace tavoro::query {
namespace {

using core::DatomValue;
using core::EntityId;

DatomValue L(std::int64_t n) {
  return DatomValue::long_value(n);
}
// R(5) and L(5) unify but are not equal, and several tests depend on that difference.
DatomValue R(std::uint64_t n) {
  return DatomValue::ref(EntityId{n});
}

// ?a ?b ?ab ?c: ?a is a prefix of ?ab, so ?a < ?ab < ?b in byte order.
const VariableTable& table() {
  // The names are given out of order, yet ids follow byte order: ?a is 0, ?ab 1, ?b 2 and ?c 3.
  static const VariableTable t({"?c", "?b", "?ab", "?a"});
  return t;
}

VarId id(std::string_view name) {
  // The lookup is dereferenced unchecked, so name must be one of the four in table().
  return *table().find(name);
}

Row row(std::initializer_list<std::pair<std::string_view, DatomValue>> bindings) {
  // The row is as wide as the table however little it binds, so comparing it with one grown from
  // Row() also shows that width is ignored.
  Row r(table().size());
  for (const auto& [name, value] : bindings)
    r.set(id(name), value);
  return r;
}

TEST(RowTest, TableNumbersNamesInByteOrder) {
  EXPECT_EQ(std::vector<std::string>(table().names().begin(), table().names().end()),
            (std::vector<std::string>{"?a", "?ab", "?b", "?c"}));
  EXPECT_EQ(table().find("?zz"), std::nullopt);
  // Ids come back in the order asked for, and the unknown ?zz is skipped without leaving a gap.
  EXPECT_EQ(variable_ids(table(), std::vector<std::string>{"?c", "?zz", "?a"}),
            (std::vector<VarId>{3, 0}));
}

// Unifying is looser than equality: a long matches a ref or an instant with the same number. It is
// not transitive, since a long can match either one while R(5) and instant 5 do not match each
// other, so values cannot be grouped by it.
TEST(RowTest, ValuesUnify) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  core::Sealed s{EntityId{9}, 1, core::ValueType::Str, core::SharedBytes("b")};
  core::Sealed other_epoch = s;
  // Class, type and bytes stay the same; a different epoch alone keeps two sealed values from
  // unifying.
  other_epoch.epoch = 2;
  // L(-5) and the ref with the same 64 bits must not unify: a negative long matches no entity id.
  const struct {
    DatomValue a, b;
    bool unify;
  } cases[] = {
      {L(5), L(5), true},
      {L(5), R(5), true},
      {R(5), L(5), true},
      {L(-5), R(static_cast<std::uint64_t>(-5)), false},
      {L(1000), DatomValue::instant(1000), true},
      {DatomValue::instant(-3), L(-3), true},
      {L(5), DatomValue::double_value(5.0), false},
      {DatomValue::double_value(-0.0), DatomValue::double_value(0.0), false},
      {DatomValue::double_value(nan), DatomValue::double_value(nan), true},
      {DatomValue::keyword(5), R(5), false},
      {DatomValue::str("a"), DatomValue::keyword(0), false},
      {DatomValue::str("a"), DatomValue::bytes("a"), false},
      {DatomValue::uuid({1, 2}), DatomValue::uuid({1, 2}), true},
      {R(5), DatomValue::instant(5), false},
      {DatomValue::sealed(s), DatomValue::sealed(s), true},
      {DatomValue::sealed(s), DatomValue::sealed(other_epoch), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(values_unify(c.a, c.b), c.unify)
        << core::datom_value_debug_string(c.a) << " " << core::datom_value_debug_string(c.b);
  }
}

// Binding a variable that already has a value is a check, not a write. Offering L(5) to a row with
// R(5) returns the row with R(5) still in it, and a value that does not unify gives nullopt.
TEST(RowTest, BindVariableKeepsTheExistingValue) {
  const Row ref5 = row({{"?a", R(5)}});
  const auto kept = bind_variable(ref5, id("?a"), L(5));
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, ref5);
  EXPECT_EQ(bind_variable(ref5, id("?a"), L(-5)), std::nullopt);
  EXPECT_TRUE(bind_variable(row({{"?a", DatomValue::instant(1000)}}), id("?a"), L(1000)));
  EXPECT_EQ(bind_variable(row({{"?a", L(5)}}), id("?a"), DatomValue::double_value(5.0)),
            std::nullopt);
  // Row() has no slots, so binding ?c, id 3, has to widen it first.
  EXPECT_EQ(bind_variable(Row(), id("?c"), L(1)), row({{"?c", L(1)}}));
}

// Targets pair with values by position, and a nullopt target accepts its value without binding
// anything.
TEST(RowTest, BindTargets) {
  const std::optional<VarId> a_blank[] = {id("?a"), std::nullopt};
  const std::optional<VarId> a_a[] = {id("?a"), id("?a")};
  const DatomValue one_two[] = {L(1), L(2)};
  const DatomValue one_one[] = {L(1), L(1)};
  const DatomValue three[] = {L(1), L(2), L(3)};
  EXPECT_EQ(bind_targets(Row(), a_blank, one_two), row({{"?a", L(1)}}));
  // The first ?a binds 1 and the second then meets 2, so the whole row is rejected; with 1 and 1
  // the repeat agrees.
  EXPECT_EQ(bind_targets(Row(), a_a, one_two), std::nullopt);
  EXPECT_EQ(bind_targets(Row(), a_a, one_one), row({{"?a", L(1)}}));
  // Two targets cannot take three values, so a length mismatch also gives no row.
  EXPECT_EQ(bind_targets(Row(), a_blank, three), std::nullopt);
}

// sort_rows drops duplicates as well, but by strict equality: of three rows the repeated R(5)
// goes, while L(5) stays although it unifies with it.
TEST(RowTest, SortingKeepsRowsThatOnlyUnify) {
  std::vector<Row> rows = {row({{"?a", R(5)}}), row({{"?a", L(5)}}), row({{"?a", R(5)}})};
  sort_rows(rows);
  EXPECT_EQ(rows, (std::vector<Row>{row({{"?a", L(5)}}), row({{"?a", R(5)}})}));
}

TEST(RowTest, RowsBindingDifferentVariables) {
  const Row a1 = row({{"?a", L(1)}});
  const Row a1b2 = row({{"?a", L(1)}, {"?b", L(2)}});
  const Row ab0 = row({{"?ab", L(0)}});
  const Row b0 = row({{"?b", L(0)}});
  // A row that runs out first is smaller; a name that is a prefix of another sorts first.
  std::vector<Row> rows = {b0, a1b2, ab0, a1, Row(), a1};
  sort_rows(rows);
  // Bindings are compared in turn, name before value. ab0 follows a1b2 because ?ab is greater than
  // ?a, even though its value 0 is less than 1.
  EXPECT_EQ(rows, (std::vector<Row>{Row(), a1, a1b2, ab0, b0}));
  // Width does not matter, only what is bound.
  EXPECT_EQ(Row(), Row(7));
  EXPECT_EQ(row_order(Row(2), a1), std::strong_ordering::less);
}

// The order as written for rows held as maps of names, to check the slot walk against.
std::strong_ordering model_order(const std::map<std::string, DatomValue>& a,
                                 const std::map<std::string, DatomValue>& b) {
  // std::map walks its keys in byte order, the order in which the table numbers names, so this
  // walk and one over slots meet the bindings in the same sequence.
  auto x = a.begin(), y = b.begin();
  for (; x != a.end() && y != b.end(); ++x, ++y) {
    if (const auto c = x->first <=> y->first; c != 0) return c;
    if (const auto c = core::datom_value_cmp(x->second, y->second); c != 0) return c;
  }
  if (x == a.end() && y == b.end()) return std::strong_ordering::equal;
  return x == a.end() ? std::strong_ordering::less : std::strong_ordering::greater;
}

TEST(RowTest, RowOrderMatchesTheModel) {
  // A fixed seed makes a failure repeat on the next run.
  std::mt19937 rng(7);
  const auto names = table().names();
  // With so few values, rows often share a prefix, and L(1) and R(1) meet under the same name.
  const DatomValue values[] = {L(1), L(2), R(1), DatomValue::str("x")};
  auto random_row = [&](std::map<std::string, DatomValue>& model) {
    // About half the rows start without slots and grow in set, so width varies independently of
    // what is bound.
    Row r(rng() % 2 == 0 ? table().size() : 0);
    for (VarId i = 0; i < names.size(); ++i) {
      if (rng() % 2 == 0) continue;
      const DatomValue& v = values[rng() % std::size(values)];
      r.set(i, v);
      model.emplace(names[i], v);
    }
    return r;
  };
  for (int i = 0; i < 5000; ++i) {
    std::map<std::string, DatomValue> ma, mb;
    const Row a = random_row(ma);
    const Row b = random_row(mb);
    ASSERT_EQ(row_order(a, b), model_order(ma, mb))
        << row_debug_string(table(), a) << " vs " << row_debug_string(table(), b);
    ASSERT_EQ(a == b, ma == mb);
  }
}

// Rows wider than a word of bound flags, grown by binding past their width, copied and
// rebound, against a map of ids; and which lists bind alike.
TEST(RowTest, WideRowsMatchTheModel) {
  std::mt19937 rng(11);
  // A failed ASSERT leaves just this lambda, so the test goes on to the next check.
  const auto check = [](const Row& r, const std::map<VarId, DatomValue>& model) {
    // The largest id set is 155, so the scan also reads past the last binding, where get must give
    // null.
    for (VarId id = 0; id < 160; ++id) {
      const auto it = model.find(id);
      const DatomValue* got = r.get(id);
      ASSERT_EQ(got != nullptr, it != model.end()) << id;
      if (got != nullptr) {
        ASSERT_EQ(*got, it->second) << id;
      }
      // upper_bound finds the first key greater than id, so a binding at id itself does not count.
      ASSERT_EQ(r.binds_after(id), model.upper_bound(id) != model.end()) << id;
    }
  };
  for (int round = 0; round < 100; ++round) {
    std::map<VarId, DatomValue> model;
    Row r(rng() % 2 == 0 ? 0 : rng() % 140);
    for (int k = 0; k < 30; ++k) {
      const auto id = static_cast<VarId>(rng() % 150);
      const DatomValue v = k % 2 == 0 ? L(k) : DatomValue::str("s" + std::to_string(k));
      r.set(id, v);
      // Ids can repeat within a round, and set overwrites, so the model assigns too; emplace would
      // keep the old value.
      model[id] = v;
    }
    std::map<VarId, DatomValue> copied_model = model;
    Row copy = r;
    // The loop stays below 150, so 155 is new to the copy. Checking r afterwards shows that the
    // write did not reach the row it was copied from.
    copy.set(155, L(-1));
    copied_model[155] = L(-1);
    check(r, model);
    check(copy, copied_model);
    EXPECT_TRUE(rows_bind_alike(std::vector<Row>{r, Row(r)}));
    EXPECT_FALSE(rows_bind_alike(std::vector<Row>{r, copy}));
    r = copy;
    check(r, copied_model);
  }
  // Lists of rows of other widths bind alike by what they bind.
  EXPECT_TRUE(rows_bind_alike(
      std::vector<Row>{row({{"?a", L(1)}}), bind_variable(Row(1), 0, L(2)).value()}));
  // Row(1) has a slot for ?a but nothing bound in it, and an empty slot does not count as a
  // binding.
  EXPECT_FALSE(rows_bind_alike(std::vector<Row>{row({{"?a", L(1)}}), Row(1)}));
}

// A row may be dropped on another thread than the one that made it, also after that one ended.
TEST(RowTest, RowsOutliveTheirThreads) {
  Row made_elsewhere;
  std::thread([&] {
    Row r(3);
    r.set(1, DatomValue::str("kept"));
    // The copy is made on the worker thread and read after join, when that thread is gone.
    made_elsewhere = r;
  }).join();
  EXPECT_EQ(made_elsewhere.get(1)->as_str(), "kept");
  Row here = row({{"?a", DatomValue::str("moved")}});
  // The closure owns the moved row, so a row made on this thread is read and destroyed on the
  // other.
  std::thread([r = std::move(here)] { EXPECT_EQ(r.get(id("?a"))->as_str(), "moved"); }).join();
}

TEST(RowTest, RestrictLookupAndBoundVariables) {
  const Row ab = row({{"?a", L(1)}, {"?b", L(2)}});
  const VarId b_c[] = {id("?b"), id("?c")};
  // ?c is listed but unbound, so it is left out instead of causing a failure.
  EXPECT_EQ(restrict_row(ab, b_c), row({{"?b", L(2)}}));
  EXPECT_EQ(lookup_row_variable(table(), ab, "?b"), (std::pair{std::string("?b"), L(2)}));
  EXPECT_EQ(lookup_row_variable(table(), ab, "?c"), std::nullopt);
  EXPECT_EQ(lookup_row_variable(table(), ab, "?nope"), std::nullopt);

  const std::vector<Row> rows = {ab, row({{"?b", L(3)}, {"?c", L(4)}})};
  // A variable must be bound in every row to be reported: ?a is missing from the second and ?c
  // from the first. An empty list of rows gives the empty set, not all the names.
  EXPECT_EQ(bound_variables(table(), rows), BoundSet{"?b"});
  EXPECT_EQ(bound_variables(table(), std::vector<Row>{}), BoundSet{});
  EXPECT_EQ(row_debug_string(table(), ab), "{?a: Long(1), ?b: Long(2)}");
}

}  // namespace
}  // namespace tavoro::query
