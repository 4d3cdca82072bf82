/*
 * Covers EdnValue from keyword parsing through ordering, equality, lookup, canonical forms and
 * printing to the lifetime of its nodes. Values are handles on shared nodes, so many tests drop
 * the original and then read a copy or a part that was kept. Chains a million levels deep check
 * that freeing, printing and comparing do not use the call stack for each level. The last tests
 * build collections inside a block and check that what is kept still works after the builder is
 * gone.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "deep_values.hpp"
#include "tavoro/core/edn.hpp"
#include "tavoro/core/edn_block_builder.hpp"
#include "tavoro/core/wire_codec.hpp"

namespace tavoro::core {
namespace {

using E = EdnValue;

E kw(std::string_view text) {
  return E::keyword(parse_keyword(text));
}
E vec(std::vector<E> items) {
  return E::vector(std::move(items));
}
E lng(std::int64_t n) {
  return E::long_value(n);
}
E dbl(double d) {
  return E::double_value(d);
}
// Sets sign and payload exactly, which the ordering tests need because they tell NaNs apart by
// their bits.
E nan_with_bits(std::uint64_t bits) {
  return dbl(std::bit_cast<double>(bits));
}

TEST(Keyword, ParseSplitsAtFirstSlashUnlessAtAnEnd) {
  // A slash splits only with text on both sides: "a/b/c" gives "a" and "b/c", while "/a" and "a/"
  // are names as a whole. After the first split later slashes belong to the name, so "a//b" has
  // the name "/b".
  struct Case {
    const char* text;
    std::optional<std::string> ns;
    const char* name;
  } cases[] = {
      {"db/ident", "db", "ident"}, {"db.type/long", "db.type", "long"}, {"a/b/c", "a", "b/c"},
      {"/", std::nullopt, "/"},    {"/a", std::nullopt, "/a"},          {"a/", std::nullopt, "a/"},
      {"a//b", "a", "/b"},         {"find", std::nullopt, "find"},
  };
  for (const auto& c : cases) {
    const Keyword k = parse_keyword(c.text);
    EXPECT_EQ(k.ns, c.ns) << c.text;
    EXPECT_EQ(k.name, c.name) << c.text;
  }
}

TEST(Keyword, DisplayShowsAnEmptyNamespace) {
  EXPECT_EQ(display_keyword(make_keyword(std::nullopt, "find")), ":find");
  EXPECT_EQ(display_keyword(make_keyword("db", "ident")), ":db/ident");
  // An empty namespace is distinct from none and still prints its slash. It is built with
  // make_keyword because parse_keyword reads a leading slash as part of the name.
  EXPECT_EQ(display_keyword(make_keyword("", "x")), ":/x");
}

// Each row: a < b strictly, and neither equals the other.
TEST(EdnOrder, StrictlyOrderedPairs) {
  const double inf = std::numeric_limits<double>::infinity();
  // The rank of the kind decides first, so true sorts before -1000. Sequences compare element by
  // element and use length only when one is a prefix: [1 1 9] sorts before [1 2]. Maps compare
  // their entries in stored order, key before value, so the same two entries in another order make
  // a different map. The NaN starting with 0xfff8 has its sign bit set and sorts below -inf.
  struct Case {
    const char* what;
    E a, b;
  } cases[] = {
      {"rank: long before double", lng(5), dbl(1.0)},
      {"rank: bool before long", E::boolean(true), lng(-1000)},
      {"rank: nil first", E::nil(), E::boolean(false)},
      {"false before true", E::boolean(false), E::boolean(true)},
      {"signed longs", lng(-2), lng(1)},
      {"keyword without namespace first", kw("z"), kw("a/a")},
      {"keyword namespaces by bytes", kw("a/z"), kw("b/a")},
      {"keyword names by bytes", kw("a/a"), kw("a/b")},
      {"vector prefix first", vec({lng(1), lng(2)}), vec({lng(1), lng(2), lng(0)})},
      {"vector element decides", vec({lng(1), lng(1), lng(9)}), vec({lng(1), lng(2)})},
      {"list before vector by rank", E::list({lng(1)}), vec({lng(0)})},
      {"-0.0 before +0.0", dbl(-0.0), dbl(0.0)},
      {"negative NaN before -inf", nan_with_bits(0xfff8000000000000ull), dbl(-inf)},
      {"+inf before positive NaN", dbl(inf), nan_with_bits(0x7ff8000000000000ull)},
      {"NaNs with different bits differ", nan_with_bits(0x7ff8000000000000ull),
       nan_with_bits(0x7ff8000000000001ull)},
      {"strings: prefix first", E::str("ab"), E::str("abc")},
      {"strings: unsigned bytes", E::str("z"), E::str("\xc3\xa9")},
      {"str before keyword", E::str("zz"), kw("a")},
      {"maps by first entry", E::map({{kw("a"), lng(1)}, {kw("b"), lng(2)}}),
       E::map({{kw("b"), lng(2)}, {kw("a"), lng(1)}})},
      {"map value decides after key", E::map({{kw("a"), lng(1)}}), E::map({{kw("a"), lng(2)}})},
      {"shorter map first", E::map({{kw("a"), lng(1)}}),
       E::map({{kw("a"), lng(1)}, {kw("b"), lng(0)}})},
      {"tagged by tag first", E::tagged("a", lng(9)), E::tagged("b", lng(1))},
      {"tagged then value", E::tagged("inst", lng(1)), E::tagged("inst", lng(2))},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(edn_value_cmp(c.a, c.b) < 0) << c.what;
    // The reverse comparison and the equality check below catch an order that is one-sided or that
    // disagrees with edn_eq.
    EXPECT_TRUE(edn_value_cmp(c.b, c.a) > 0) << c.what;
    EXPECT_FALSE(edn_eq(c.a, c.b)) << c.what;
    EXPECT_EQ(edn_value_partial_cmp(c.a, c.b), std::strong_ordering::less) << c.what;
  }
}

TEST(EdnOrder, EqualityIsStructuralAndBitwiseForDoubles) {
  const E nan = nan_with_bits(0x7ff8000000000000ull);
  // Each side is built separately, so equality has to come from the contents and not from a shared
  // node.
  const E pairs[][2] = {
      {nan, nan_with_bits(0x7ff8000000000000ull)},
      {E::map({{kw("a"), vec({lng(1), E::str("x")})}}),
       E::map({{kw("a"), vec({lng(1), E::str("x")})}})},
      {E::symbol("?e"), E::symbol("?e")},
      {kw("db/ident"), E::keyword(make_keyword("db", "ident"))},
  };
  for (const auto& p : pairs) {
    EXPECT_TRUE(edn_eq(p[0], p[1])) << edn_debug_string(p[0]);
    EXPECT_TRUE(edn_value_cmp(p[0], p[1]) == 0) << edn_debug_string(p[0]);
  }
  // The same text as a string and as a symbol is not equal, because the kind counts.
  EXPECT_FALSE(edn_eq(E::str("a"), E::symbol("a")));
}

TEST(EdnConcatItems, JoinsSequencesAndKeepsTheirItemsAlive) {
  // Decoded pieces (items borrowed from an arena) and built ones (items counted) alike.
  const auto bytes = encode_wire(vec({vec({E::str("a"), E::long_value(1)}), kw("k")}));
  // Declared outside the block so that it outlives the joined vector and all the pieces.
  E item_out;
  {
    // Vectors, a list and a set may be mixed, and the result is a vector in every case. The empty
    // vector adds nothing, so four items come out of four pieces.
    std::vector<E> pieces = {*decode_wire(bytes), E::list({E::str("b")}), E::vector({}),
                             E::set({E::long_value(2)})};
    const E joined = E::concat_items(std::move(pieces));
    EXPECT_EQ(edn_to_string(joined), "[[\"a\" 1] :k \"b\" 2]");
    EXPECT_EQ(joined,
              vec({vec({E::str("a"), E::long_value(1)}), kw("k"), E::str("b"), E::long_value(2)}));
    // Takes an item that came from the decoded piece, whose storage is not its own, and copies it
    // out before everything else in this block is destroyed.
    item_out = joined.items()[0];
  }
  // A copied item holds its own reference once the joined vector and its pieces are gone.
  EXPECT_EQ(edn_to_string(item_out), "[\"a\" 1]");
  EXPECT_EQ(edn_to_string(E::concat_items({})), "[]");
  // A piece that is not a sequence is refused with an exception; it is not appended as a single
  // item.
  EXPECT_THROW((void)E::concat_items({E::long_value(1)}), std::logic_error);
}

TEST(EdnMapGet, FirstMatchingEntryOrNothing) {
  // The repeated key is deliberate: E::map keeps both entries, and the lookup must return the
  // first.
  const E m = E::map({{kw("a"), lng(1)}, {kw("a"), lng(2)}, {kw("b"), lng(3)}});
  ASSERT_NE(edn_map_get(m, kw("a")), nullptr);
  EXPECT_EQ(edn_map_get(m, kw("a"))->as_long(), 1);
  EXPECT_EQ(edn_map_get(m, kw("c")), nullptr);
  // A vector that looks like a key and a value is still no map, so the lookup finds nothing and
  // does not throw.
  EXPECT_EQ(edn_map_get(vec({kw("a"), lng(1)}), kw("a")), nullptr);
}

TEST(EdnCanonical, SetsSortAndDropDuplicatesMapsSortStably) {
  // Sorting puts the two 2s next to each other, and one of them is dropped.
  const E s = canonical_set({lng(2), lng(1), lng(2)});
  EXPECT_EQ(edn_to_string(s), "#{1 2}");
  // Unlike a set, a map keeps entries with equal keys. The sort is stable, so :b 1 stays ahead of
  // :b 3.
  const E m = canonical_map({{kw("b"), lng(1)}, {kw("a"), lng(2)}, {kw("b"), lng(3)}});
  EXPECT_EQ(edn_to_string(m), "{:a 2, :b 1, :b 3}");
}

TEST(EdnValue, WrongKindAccessIsABrokenInvariant) {
  EXPECT_THROW((void)lng(1).as_str(), std::logic_error);
  EXPECT_THROW((void)E::nil().items(), std::logic_error);
}

TEST(EdnPrint, TextForms) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    E value;
    const char* text;
  } cases[] = {
      {E::nil(), "nil"},
      {E::boolean(false), "false"},
      {lng(-42), "-42"},
      {lng(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {dbl(1.0), "1.0"},
      {dbl(0.5), "0.5"},
      {dbl(100.0), "100.0"},
      {dbl(0.0001), "0.0001"},
      {dbl(0.00001), "1e-5"},
      {dbl(1.5e-7), "1.5e-7"},
      {dbl(1234567.125), "1234567.125"},
      {dbl(1e16), "1e16"},
      {dbl(9999999999999998.0), "9999999999999998.0"},
      {dbl(-2.5e300), "-2.5e300"},
      {dbl(0.0), "0.0"},
      {dbl(-0.0), "-0.0"},
      {dbl(0.1), "0.1"},
      {dbl(5e-324), "5e-324"},
      {dbl(std::nan("")), "NaN"},
      {dbl(inf), "inf"},
      {dbl(-inf), "-inf"},
      {E::str("\"\\\t'"), "\"\\\"\\\\\\t'\""},
      {E::str(std::string("a\0b\r\n", 5)), "\"a\\0b\\r\\n\""},
      {E::str("\x07\x7f"), "\"\\u{7}\\u{7f}\""},
      {E::str("caf\xc3\xa9 \xe2\x82\xac"), "\"caf\xc3\xa9 \xe2\x82\xac\""},  // é and € as is
      {E::str("e\xcc\x81"), "\"e\\u{301}\""},                                // combining acute
      {E::str("\xc2\xa0|\xe2\x80\xa8|\xe2\x80\x8b"), "\"\\u{a0}|\\u{2028}|\\u{200b}\""},
      {E::str("\xee\x80\x80"), "\"\\u{e000}\""},  // private use
      {kw("db/ident"), ":db/ident"},
      {kw("find"), ":find"},
      {E::symbol("?e"), "?e"},
      {vec({}), "[]"},
      {E::list({}), "()"},
      {E::map({}), "{}"},
      {E::set({}), "#{}"},
      {E::map({{kw("a"), vec({lng(1), E::str("x")})}, {kw("b"), E::nil()}}),
       "{:a [1 \"x\"], :b nil}"},
      {E::list({E::symbol("f"), lng(1), E::set({lng(2)})}), "(f 1 #{2})"},
      {E::tagged("inst", lng(12)), "#inst 12"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(edn_to_string(c.value), c.text) << edn_debug_string(c.value);
    // The fmt formatter must give the same text as edn_to_string.
    EXPECT_EQ(fmt::format("{}", c.value), c.text);
  }
}

TEST(EdnPrint, DebugForms) {
  // This form names every kind, so values that print alike as text stay distinct: a symbol ?x
  // appears as Symbol("?x"). Maps appear as a list of pairs, and a missing namespace as None.
  struct Case {
    E value;
    const char* text;
  } cases[] = {
      {E::nil(), "Nil"},
      {E::boolean(true), "Bool(true)"},
      {lng(-3), "Long(-3)"},
      {dbl(1.5), "Double(1.5)"},
      {dbl(1e16), "Double(1e16)"},
      {E::str("a\"b"), "Str(\"a\\\"b\")"},
      {E::symbol("?x"), "Symbol(\"?x\")"},
      {kw("db/ident"), "Keyword(Keyword { namespace: Some(\"db\"), name: \"ident\" })"},
      {kw("find"), "Keyword(Keyword { namespace: None, name: \"find\" })"},
      {E::list({lng(1), lng(2)}), "List([Long(1), Long(2)])"},
      {vec({}), "Vector([])"},
      {E::set({E::nil()}), "Set([Nil])"},
      {E::map({{lng(1), E::str("x")}, {lng(2), E::nil()}}),
       "Map([(Long(1), Str(\"x\")), (Long(2), Nil)])"},
      {E::tagged("inst", lng(12)), "Tagged(\"inst\", Long(12))"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(edn_debug_string(c.value), c.text);
}

}  // namespace
}  // namespace tavoro::core

namespace tavoro::core {
namespace {

// A chain nested far deeper than any stack could recurse through is still freed.
TEST(EdnValue, DeeplyNestedValueIsFreedWithoutRecursion) {
  EdnValue v = EdnValue::long_value(0);
  for (int i = 0; i < 1'000'000; ++i) {
    // Each level holds the one before it, so the outermost handle ends up keeping the whole chain
    // alive.
    v = EdnValue::vector({std::move(v)});
  }
  EdnValue copy = v;  // shared: dropping one handle frees nothing yet
  v = EdnValue();
  ASSERT_TRUE(copy.is(EdnKind::Vector));
  // Drops the last handle, which frees all the levels at once. Freeing them recursively would need
  // a million nested calls and would crash the process, so reaching the next line is the actual
  // result.
  copy = EdnValue();
  SUCCEED();
}

// The count must not be negative, because the cast would turn it into an enormous size to reserve.
std::string repeat(std::string_view text, int times) {
  std::string out;
  out.reserve(text.size() * static_cast<std::size_t>(times));
  for (int i = 0; i < times; ++i)
    out.append(text);
  return out;
}

TEST(EdnValue, DeeplyNestedValuesPrint) {
  using deep::Nesting;
  constexpr int n = deep::kLevels;
  // The text that one level puts before and after its content. Two levels around 1 read "[[1]]",
  // "{:k {:k 1}}" and "#t #t 1"; a tagged value has nothing to close.
  struct Case {
    Nesting shape;
    std::string_view open, close, debug_open, debug_close;
  } cases[] = {
      {Nesting::Vectors, "[", "]", "Vector([", "])"},
      {Nesting::Maps, "{:k ", "}", "Map([(Keyword(Keyword { namespace: None, name: \"k\" }), ",
       ")])"},
      {Nesting::Tagged, "#t ", "", "Tagged(\"t\", ", ")"},
  };
  for (const auto& c : cases) {
    const EdnValue v = deep::nest(c.shape, n, EdnValue::long_value(1));
    EXPECT_EQ(edn_to_string(v), repeat(c.open, n) + "1" + repeat(c.close, n));
    EXPECT_EQ(edn_debug_string(v), repeat(c.debug_open, n) + "Long(1)" + repeat(c.debug_close, n));
  }
}

// Built apart, so that no level shares a node and every level is compared.
TEST(EdnValue, DeeplyNestedValuesCompare) {
  using deep::Nesting;
  for (Nesting shape : {Nesting::Vectors, Nesting::Maps, Nesting::Tagged}) {
    const EdnValue one = deep::nest(shape, deep::kLevels, EdnValue::long_value(1));
    const EdnValue same = deep::nest(shape, deep::kLevels, EdnValue::long_value(1));
    // Differs from the others in the innermost leaf alone, so the comparison has to go through all
    // the levels before it finds 1 against 2.
    const EdnValue two = deep::nest(shape, deep::kLevels, EdnValue::long_value(2));
    EXPECT_TRUE(edn_eq(one, same));
    EXPECT_EQ(edn_value_cmp(one, same), std::strong_ordering::equal);
    EXPECT_FALSE(edn_eq(one, two));
    EXPECT_EQ(edn_value_cmp(one, two), std::strong_ordering::less);
    EXPECT_EQ(edn_value_cmp(two, one), std::strong_ordering::greater);
  }
}

// Maps and vectors built in a block take the builder's own values in and keep every other value's
// node alive: they outlive the builder and the values they were built from, and any part of them
// kept alone keeps the block.
TEST(EdnBlockBuilder, CollectionsOutliveTheirBuilderAndParts) {
  // Lives outside the block so that it is read after the builder, the keys and the entry lists are
  // gone.
  EdnValue person;
  {
    EdnBlockBuilder block;
    // Made outside the builder and used as a key in every map here, so the finished value must
    // keep this node alive itself.
    const EdnValue name = kw("person/name");
    std::vector<EdnValue> friends;
    for (int i = 0; i < 3; ++i) {
      std::vector<EdnEntry> entries{{name, block.str("friend-" + std::to_string(i))},
                                    {kw("person/age"), lng(i)}};
      friends.push_back(block.map(entries));
      // The call takes the values out of the vector it is given and leaves nil behind, so entries
      // cannot be used again for a second map.
      EXPECT_TRUE(entries[0].first.is_nil() && entries[0].second.is_nil());
    }
    std::vector<EdnEntry> entries{{name, E::str("top")},
                                  {kw("person/friend"), block.vector(friends)},
                                  {kw("person/tags"), vec({E::str("a"), lng(1)})}};
    // The friends were emptied in the same way by block.vector while the entries above were being
    // built.
    EXPECT_TRUE(friends[2].is_nil());
    person = block.map(entries);
  }
  EXPECT_EQ(
      edn_to_string(person),
      "{:person/name \"top\", :person/friend [{:person/name \"friend-0\", :person/age 0} "
      "{:person/name \"friend-1\", :person/age 1} {:person/name \"friend-2\", :person/age 2}], "
      ":person/tags [\"a\" 1]}");
  const EdnValue friends = person.entries()[1].second;
  // From here on, a part taken from the middle of the value is the last thing that holds the
  // block.
  person = EdnValue();
  EXPECT_EQ(edn_to_string(friends.items()[1]), "{:person/name \"friend-1\", :person/age 1}");
}

// A lending builder's values borrow its block; a copy of one holds its own reference and keeps
// the block, and every block lent from, after the builder and the lent-from values are gone.
TEST(EdnBlockBuilder, CopiesOfLentValuesOutliveTheBuilder) {
  EdnValue person;
  {
    // Passing true turns on lending, which lets block.lend hand out values that borrow their
    // storage.
    EdnBlockBuilder block(true);
    std::vector<EdnValue> friends;
    {
      // Goes out of scope before the outer map is built, although all 40 friends use it as a key.
      const EdnValue name = kw("person/name");
      for (int i = 0; i < 40; ++i) {
        // A key lent again and again, and keys of blocks met once each.
        std::vector<EdnEntry> entries{{block.lend(name), block.str("f" + std::to_string(i))},
                                      {block.lend(kw("k" + std::to_string(i))), lng(i)}};
        friends.push_back(block.map(entries));
      }
    }
    // The keyword passed to lend is a temporary that ends with this statement, yet its lent form
    // is used by block.map on the next line.
    std::vector<EdnEntry> entries{{block.lend(kw("person/friend")), block.vector(friends)}};
    const EdnValue lent = block.map(entries);
    // The copy is what survives: lent and the builder are both destroyed at the end of this block.
    person = lent;
  }
  // A view into person, so person must stay alive and unchanged while items is read.
  const auto items = person.entries()[0].second.items();
  ASSERT_EQ(items.size(), 40u);
  // The keys :k39 and :k0 come from keywords that were lent once each, so the first and last
  // friend show that those blocks are kept as well.
  EXPECT_EQ(edn_to_string(items[39]), "{:person/name \"f39\", :k39 39}");
  EXPECT_EQ(edn_to_string(items[0]), "{:person/name \"f0\", :k0 0}");
}

}  // namespace
}  // namespace tavoro::core
