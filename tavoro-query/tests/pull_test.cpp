/*
 * Pulls patterns from small databases and compares the result, printed as EDN, with an expected
 * text. Most tests go through expect_cases() and pulled(), which turn a table of pattern, entity
 * and result into checks; the test of reuse drives an EntityPuller directly, and the two with
 * large results inspect the returned values instead of their text. Printed maps list their keys in
 * an order of their own, not the pattern's, and the expected texts rely on it. Attributes, facts
 * and protection settings go into a PullDb before build(), because the pulls work on the Db it
 * returns.
 */
#include "tavoro/query/pull/pull.hpp"

#include <gtest/gtest.h>

#include <array>

#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "edn_reader.hpp"
#include "pull_fixture.hpp"
#include "tavoro/db/protect/protected_read.hpp"
#include "tavoro/db/protect/seal.hpp"

namespace tavoro::query {
namespace {

using core::Cardinality;
using core::DatomValue;
using core::EdnValue;
using core::EntityId;
using core::ValueType;
using ::tavoro::testing::edn;
using testing::PullDb;

// People 1 to 3, an address 20 and an entity 9 without datoms:
//   1 Ann, 30, best 2, friends 2 and 3, address 20 (a component), tags 7 and 8;
//   2 Bob, 40, best 1, friend 1, email; 3 Cy, best 2; 20 city Oslo.
struct People {
  // Has to stay the first member: the ids below are initialized in declaration order by calls on
  // it. That order also fixes their values, from 200 for name to 207 for tags.
  PullDb fx;
  EntityId name = fx.attribute("person/name", ValueType::Str);
  EntityId age = fx.attribute("person/age", ValueType::Long);
  EntityId best = fx.attribute("person/best", ValueType::Ref);
  EntityId friends = fx.attribute("person/friend", ValueType::Ref, Cardinality::Many);
  EntityId address = fx.attribute("person/address", ValueType::Ref, Cardinality::One, true);
  EntityId city = fx.attribute("address/city", ValueType::Str);
  EntityId email = fx.attribute("person/email", ValueType::Str);
  EntityId tags = fx.attribute("person/tag", ValueType::Long, Cardinality::Many);

  People() {
    fx.add(1, name, DatomValue::str("Ann"));
    fx.add(1, age, DatomValue::long_value(30));
    fx.ref(1, best, 2);
    fx.ref(1, friends, 2);
    fx.ref(1, friends, 3);
    fx.ref(1, address, 20);
    // Added as 8 before 7 on purpose: the expected [7 8] shows that values come out in index
    // order, not in the order they were added.
    fx.add(1, tags, DatomValue::long_value(8));
    fx.add(1, tags, DatomValue::long_value(7));
    fx.add(2, name, DatomValue::str("Bob"));
    fx.add(2, age, DatomValue::long_value(40));
    fx.ref(2, best, 1);
    fx.ref(2, friends, 1);
    fx.add(2, email, DatomValue::str("bob@example.org"));
    fx.add(3, name, DatomValue::str("Cy"));
    fx.ref(3, best, 2);
    fx.add(20, city, DatomValue::str("Oslo"));
  }
};

// The pull's result as EDN text, or "error: " and its message.
std::string pulled(const db::Db& db, std::string_view pattern, std::uint64_t entity,
                   const ProtectionView& view = {}) {
  // An empty pull is a success that prints as "nil", so the tables can tell it from a failure,
  // which prints with the "error: " prefix.
  auto result = pull(db, edn(pattern), entity, view);
  return result ? core::edn_to_string(*result) : "error: " + result.error().message();
}

struct Case {
  std::string_view pattern;
  std::uint64_t entity;
  std::string_view result;
};

// Uses EXPECT, so a failing row names its pattern and entity and the remaining rows still run.
void expect_cases(const db::Db& db, std::span<const Case> cases, const ProtectionView& view = {}) {
  for (const Case& c : cases) {
    EXPECT_EQ(pulled(db, c.pattern, c.entity, view), c.result) << c.pattern << " at " << c.entity;
  }
}

// A pull that finds nothing gives nil, but :db/id and * give the id even for entity 9, which has
// no datoms. On a forward attribute :limit 0 counts as having no value, so the key is left out or
// takes its :default. When an alias claims a key that is already in use, one entry remains; in the
// :db/id cases that is the entity's id, not the name.
TEST(PullTest, AttributesWildcardAndOptions) {
  const db::Db db = People().fx.build();
  const Case cases[] = {
      {"[:person/name]", 1, "{:person/name \"Ann\"}"},
      {"[:person/email]", 1, "nil"},
      {"[:person/name]", 9, "nil"},
      {"[]", 1, "nil"},
      {"[*]", 9, "{:db/id 9}"},
      {"[:db/id]", 1, "{:db/id 1}"},
      {"[:db/id]", 9, "{:db/id 9}"},
      {"[:person/tag :person/age]", 1, "{:person/age 30, :person/tag [7 8]}"},
      {"[*]", 3, "{:db/id 3, :person/best {:db/id 2}, :person/name \"Cy\"}"},
      {"[*]", 1,
       "{:db/id 1, :person/address {:address/city \"Oslo\", :db/id 20}, :person/age 30, "
       ":person/best {:db/id 2}, :person/friend [{:db/id 2} {:db/id 3}], :person/name \"Ann\", "
       ":person/tag [7 8]}"},
      // A spec of its own replaces the wildcard's entry for that attribute.
      {"[* [:person/tag :limit 1]]", 3, "{:db/id 3, :person/best {:db/id 2}, :person/name \"Cy\"}"},
      {"[[:person/tag :limit 1] *]", 20, "{:address/city \"Oslo\", :db/id 20}"},
      {"[* [:person/tag :limit 1 :as :t]]", 1,
       "{:t [7], :db/id 1, :person/address {:address/city \"Oslo\", :db/id 20}, :person/age 30, "
       ":person/best {:db/id 2}, :person/friend [{:db/id 2} {:db/id 3}], :person/name \"Ann\"}"},
      {"[[:person/email :default :none]]", 1, "{:person/email :none}"},
      {"[[:person/email :default :none]]", 2, "{:person/email \"bob@example.org\"}"},
      {"[[:person/tag :limit 0]]", 1, "nil"},
      {"[[:person/tag :limit 0 :default []]]", 1, "{:person/tag []}"},
      {"[[:person/name :as \"n\"]]", 1, "{\"n\" \"Ann\"}"},
      {"[[:person/name :as 7] :person/age]", 1, "{7 \"Ann\", :person/age 30}"},
      {"[:person/name [:person/name :as :person/name]]", 1, "{:person/name \"Ann\"}"},
      {"[* [:person/name :as :db/id]]", 3, "{:db/id 3, :person/best {:db/id 2}}"},
      {"[[:person/name :as :db/id] :db/id]", 3, "{:db/id 3}"},
      {"[:person/friend]", 1, "{:person/friend [{:db/id 2} {:db/id 3}]}"},
      {"[:person/address]", 1, "{:person/address {:address/city \"Oslo\", :db/id 20}}"},
      {"[{:person/address [:address/city]}]", 1, "{:person/address {:address/city \"Oslo\"}}"},
      {"[{:person/friend [:person/name]}]", 1,
       "{:person/friend [{:person/name \"Bob\"} {:person/name \"Cy\"}]}"},
      // A sub-pattern stops at an entity already being built along the chain.
      {"[{:person/best [:person/name {:person/best [:person/name]}]}]", 1,
       "{:person/best {:person/best {:db/id 1}, :person/name \"Bob\"}}"},
      {"[{:person/friend [:person/email]}]", 1,
       "{:person/friend [{:person/email \"bob@example.org\"} nil]}"},
  };
  expect_cases(db, cases);
}

// Entity 2 is the best of 1 and 3, entity 3 of nobody, which separates two empty outcomes: with
// referrers present :limit 0 gives an empty vector and passes over :default, without referrers the
// default or nil applies. A component's single owner follows the forward rule instead, so :limit 0
// gives nil there. Recursion on a reverse reference parses and fails only once there is a referrer
// to walk: entity 3 gives nil, and :limit 0 an empty vector.
TEST(PullTest, ReverseReferences) {
  const db::Db db = People().fx.build();
  const Case cases[] = {
      {"[:person/_best]", 2, "{:person/_best [{:db/id 1} {:db/id 3}]}"},
      {"[[:person/_best :limit 1]]", 2, "{:person/_best [{:db/id 1}]}"},
      {"[[:person/_best :limit 0 :default :none]]", 2, "{:person/_best []}"},
      {"[[:person/_best :default :none]]", 3, "{:person/_best :none}"},
      {"[:person/_best]", 3, "nil"},
      {"[[:person/_best :as :fans]]", 2, "{:fans [{:db/id 1} {:db/id 3}]}"},
      {"[{:person/_best [:person/name]}]", 2,
       "{:person/_best [{:person/name \"Ann\"} {:person/name \"Cy\"}]}"},
      // A reverse sub-pattern does not put the referrer on the path.
      {"[{:person/_best [{:person/best [:person/name]}]}]", 2,
       "{:person/_best [{:person/best {:db/id 2}} {:person/best {:db/id 2}}]}"},
      // A component's owner is a single map.
      {"[:person/_address]", 20, "{:person/_address {:db/id 1}}"},
      {"[{:person/_address [:person/name]}]", 20, "{:person/_address {:person/name \"Ann\"}}"},
      {"[[:person/_address :limit 0]]", 20, "nil"},
      {"[{:person/_best ...}]", 2,
       "error: query parse error: recursion is not supported on reverse refs"},
      {"[{:person/_best 1}]", 1,
       "error: query parse error: recursion is not supported on reverse refs"},
      {"[{:person/_best ...}]", 3, "nil"},
      {"[{[:person/_best :limit 0] ...}]", 2, "{:person/_best []}"},
  };
  expect_cases(db, cases);
}

// One puller serves many entities: a walk that failed deep in a nesting leaves nothing behind
// for the next, and each pattern's key order holds for every map it builds.
TEST(PullTest, OnePullerPullsManyEntities) {
  const db::Db db = People().fx.build();
  // Both the view and the database are named locals declared before the puller, so they outlive
  // it.
  const ProtectionView view;
  EntityPuller puller(db, view);
  auto parsed = [&](std::string_view text) {
    // Dereferenced unchecked, so this helper is only for patterns that parse.
    return std::make_shared<const PullPattern>(*parse_pull_pattern(db, edn(text)));
  };
  auto shown = [&](const std::shared_ptr<const PullPattern>& pattern, std::uint64_t entity) {
    auto result = puller.pull(pattern, entity);
    return result ? core::edn_to_string(*result) : "error: " + result.error().message();
  };
  // Parses without complaint and fails during the walk: best leads from 1 to 2, and the referrers
  // of 2 then meet the reverse recursion.
  const auto failing = parsed("[{:person/best [{:person/_best ...}]}]");
  // Mixes an alias, a nested pattern, a repeated attribute and a trailing :db/id, so the order of
  // the keys in the result differs clearly from the order of the specs.
  const auto named = parsed(
      "[:person/name [:person/age :as :a] {:person/best [:person/name]}"
      " :person/name :db/id]");
  const std::string expected =
      "{:a 30, :db/id 1, :person/best {:person/name \"Bob\"}, :person/name \"Ann\"}";
  EXPECT_EQ(shown(named, 1), expected);
  EXPECT_EQ(shown(failing, 1),
            "error: query parse error: recursion is not supported on reverse refs");
  // The same pull as before the failure has to give the same text; a path or half-built map left
  // over from the failed walk would show here.
  EXPECT_EQ(shown(named, 1), expected);
  // Cy has no age, so the :a key drops out while the remaining keys keep their order.
  EXPECT_EQ(shown(named, 3),
            "{:db/id 3, :person/best {:person/name \"Bob\"}, :person/name \"Cy\"}");
}

// A depth of n expands n levels below the starting entity and shows the next one as an id map:
// with 1 from Cy, Bob is expanded and his best, Ann, is {:db/id 1}. An entity already on the path
// ends the recursion sooner. In the case with two specs the path is 3, 2, 1: the step to Bob uses
// up the only best level, and the step to Ann leaves four friend levels, yet her friends 2 and 3
// are id maps because both are on the path.
TEST(PullTest, RecursionStopsAtDepthAndAtCycles) {
  const db::Db db = People().fx.build();
  const Case cases[] = {
      // Ann and Bob are each other's best: the cycle ends at Ann's id map.
      {"[:person/age {:person/best ...}]", 1,
       "{:person/age 30, :person/best {:person/age 40, :person/best {:db/id 1}}}"},
      {"[:person/name {:person/best ...}]", 3,
       "{:person/best {:person/best {:person/best {:db/id 2}, :person/name \"Ann\"}, "
       ":person/name \"Bob\"}, :person/name \"Cy\"}"},
      {"[:person/name {:person/best 1}]", 3,
       "{:person/best {:person/best {:db/id 1}, :person/name \"Bob\"}, :person/name \"Cy\"}"},
      {"[:person/name {:person/best 0}]", 3, "{:person/best {:db/id 2}, :person/name \"Cy\"}"},
      {"[{:person/friend 0}]", 1, "{:person/friend [{:db/id 2} {:db/id 3}]}"},
      {"[:person/name {:person/friend 1}]", 1,
       "{:person/friend [{:person/friend [{:db/id 1}], :person/name \"Bob\"} "
       "{:person/name \"Cy\"}], :person/name \"Ann\"}"},
      // Each recursion spec of the attribute loses a level; other attributes keep theirs.
      {"[:person/name {:person/best 1} {:person/friend 5}]", 3,
       "{:person/best {:person/best {:db/id 1}, :person/friend [{:person/best {:db/id 2}, "
       ":person/friend [{:db/id 2} {:db/id 3}], :person/name \"Ann\"}], :person/name \"Bob\"}, "
       ":person/name \"Cy\"}"},
      // A recursion into a component shows the recursion pattern, not the whole component.
      {"[:address/city {:person/address ...}]", 1, "{:person/address {:address/city \"Oslo\"}}"},
  };
  expect_cases(db, cases);
}

TEST(PullTest, LimitsCapManyValues) {
  PullDb fx;
  const EntityId n = fx.attribute("item/n", ValueType::Long, Cardinality::Many);
  // Each value equals its position in index order, which lets the check below recognize the kept
  // values; 1500 of them exceed the default cap of 1000.
  for (std::int64_t i = 0; i < 1500; ++i)
    fx.add(1, n, DatomValue::long_value(i));
  const db::Db db = fx.build();
  // Returns the number of values kept, or a negative code that can't be a count: -1 for a failed
  // or nil pull, -2 for values that are not 0, 1, 2 and so on.
  auto count = [&db](std::string_view pattern) -> std::int64_t {
    auto result = pull(db, edn(pattern), 1, {});
    if (!result || result->is_nil()) return -1;
    // The patterns passed in name one attribute, so the first entry is the only one.
    const EdnValue& values = result->entries().front().second;
    const auto items = values.items();
    // Index order: the kept values are the smallest ones, in order.
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (items[i].as_long() != static_cast<std::int64_t>(i)) return -2;
    }
    return static_cast<std::int64_t>(items.size());
  };
  EXPECT_EQ(count("[:item/n]"), 1000);
  EXPECT_EQ(count("[[:item/n :limit nil]]"), 1500);
  // An explicit limit replaces the default rather than being capped by it, so 1200 may exceed
  // 1000.
  EXPECT_EQ(count("[[:item/n :limit 1200]]"), 1200);
  // No value is kept, so the whole pull is nil and the helper reports -1, not 0.
  EXPECT_EQ(count("[[:item/n :limit 0]]"), -1);
  auto wildcard = pull(db, edn("[*]"), 1, {});
  ASSERT_TRUE(wildcard);
  // Entry 0 is :db/id, which the wildcard adds and which sorts before :item/n. The default cap
  // holds under the wildcard too.
  EXPECT_EQ(wildcard->entries()[1].second.items().size(), 1000u);
}

// The attributes a pattern names are found wherever they lie among an entity's entries, which
// here span several leaves: before, between and after the many values of attributes it does not
// name, and in the leaf where the next entity begins.
TEST(PullTest, NamedAttributesAmongManyEntries) {
  PullDb fx;
  const EntityId first = fx.attribute("e/first", ValueType::Long, Cardinality::Many);
  const EntityId middle = fx.attribute("e/middle", ValueType::Long, Cardinality::Many);
  const EntityId link = fx.attribute("e/link", ValueType::Ref);
  const EntityId last = fx.attribute("e/last", ValueType::Str);
  // Gives entity 1 300 entries ahead of its link and last values. The ids follow declaration
  // order, so first, middle, link and last lie in that order in the index, although the facts are
  // added interleaved.
  for (std::int64_t i = 0; i < 150; ++i) {
    fx.add(1, first, DatomValue::long_value(i));
    fx.add(1, middle, DatomValue::long_value(i));
  }
  fx.ref(1, link, 2);
  fx.add(1, last, DatomValue::str("end"));
  // Entity 2 has first and last but no middle, so asking for :e/middle there must give nil and not
  // pick up a neighbouring entry.
  fx.add(2, first, DatomValue::long_value(7));
  fx.add(2, last, DatomValue::str("next"));
  const db::Db db = fx.build();
  const Case cases[] = {
      {"[:e/last]", 1, "{:e/last \"end\"}"},
      {"[:e/last [:e/first :limit 2]]", 1, "{:e/first [0 1], :e/last \"end\"}"},
      {"[[:e/middle :limit 1] {:e/link [:e/last]}]", 1,
       "{:e/link {:e/last \"next\"}, :e/middle [0]}"},
      {"[:e/last :e/first]", 2, "{:e/first [7], :e/last \"next\"}"},
      {"[:e/middle]", 2, "nil"},
  };
  expect_cases(db, cases);
}

TEST(PullTest, ValuesOfUnnamedOrUndeclaredAttributes) {
  PullDb fx;
  const EntityId named = fx.attribute("thing/ref", ValueType::Ref);
  // An ident without a schema record can still be named in a pattern. With no declared type or
  // cardinality its value prints as the bare number in a vector, [2], where the declared reference
  // gives {:db/id 2}.
  fx.ident_only("thing/loose", EntityId{300});
  fx.ref(1, named, 2);
  fx.ref(1, EntityId{300}, 2);                          // no schema record: many, not a reference
  fx.add(1, EntityId{301}, DatomValue::long_value(5));  // neither record nor ident
  // The only fact of entity 2 has an attribute without an ident, so the wildcard has no key to
  // show it under and leaves just the id.
  fx.add(2, EntityId{301}, DatomValue::long_value(6));
  const db::Db db = fx.build();
  const Case cases[] = {
      {"[:thing/loose]", 1, "{:thing/loose [2]}"},
      {"[*]", 1, "{:db/id 1, :thing/loose [2], :thing/ref {:db/id 2}}"},
      {"[*]", 2, "{:db/id 2}"},
  };
  expect_cases(db, cases);
  // An EDN integer is signed, so the largest unsigned id shows as the largest signed 64-bit value
  // and not as -1.
  EXPECT_EQ(pulled(db, "[:db/id]", std::numeric_limits<std::uint64_t>::max()),
            "{:db/id 9223372036854775807}");
}

// Every pulled entity, nested ones too, is read in full under the reader's view.
TEST(PullTest, ValuesPassTheReadersView) {
  People people;
  PullDb& fx = people.fx;
  const EntityId pin = fx.attribute("person/pin", ValueType::Long);
  const EntityId nick = fx.attribute("person/nick", ValueType::Str);
  const EntityId secret = fx.attribute("person/secret", ValueType::Str);
  const EntityId code = fx.attribute("person/code", ValueType::Str);
  const EntityId lost = fx.attribute("person/lost", ValueType::Str);
  db::Schema& schema = fx.schema();
  using Policy = core::MissingKeyPolicy;
  // Puts `attribute` under class `cls`, and installs that class with `policy` unless it is absent.
  auto protect = [&schema](EntityId attribute, std::uint64_t cls, std::optional<Policy> policy) {
    // The attribute is tied to the class even when the class itself is not installed; that is how
    // the case of the absent class 599 arises.
    schema.protection.by_attribute[attribute] = {core::ProtectionEntry{1, EntityId{cls}}};
    if (!policy) return;
    core::ProtectionClass record;
    record.id = EntityId{cls};
    record.key_id = "k" + std::to_string(cls);
    record.on_missing_key = *policy;
    schema.classes[record.id] = record;
  };
  protect(pin, 500, Policy::Redact);
  // Shares class 500 with pin, so the second call just writes the same class record again.
  protect(nick, 500, Policy::Redact);
  protect(secret, 502, Policy::Hide);
  protect(code, 501, Policy::Error);
  protect(lost, 599, std::nullopt);  // a class the schema lacks

  db::protect::ClassKeys keys;
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(7);
  // Only class 500 gets a key; 501, 502 and 599 stay without one.
  keys[{500, 0}] = *db::protect::make_class_key(bytes);
  // Sealing takes the schema and the keys, so pin is put under its class, and the key of that
  // class made, before this call.
  auto sealed = db::protect::seal_value(schema, keys, pin, DatomValue::long_value(1234), {});
  ASSERT_TRUE(sealed);
  fx.add(2, pin, DatomValue::sealed(*sealed));
  // Stored unsealed although its attribute is protected. The key holder sees it as it is, and a
  // reader without the key gets it redacted just like the sealed pin: the policy follows the
  // attribute, not the form of the stored value.
  fx.add(2, nick, DatomValue::str("bobby"));
  fx.add(3, secret, DatomValue::str("plain"));
  fx.add(20, code, DatomValue::str("x"));
  fx.add(9, lost, DatomValue::str("y"));
  const db::Db db = fx.build();

  const ProtectionView with_key{db::protect::new_protection_reader(keys), nullptr};
  const Case with_key_cases[] = {
      {"[:person/pin :person/nick]", 2, "{:person/nick \"bobby\", :person/pin 1234}"},
  };
  expect_cases(db, with_key_cases, with_key);

  const ProtectionView keyless{db::protect::new_protection_reader({}), nullptr};
  // An entity is read in full before the pattern picks from it, so an attribute the pattern
  // doesn't name can still fail the pull: [:address/city] at 20 fails on code, and [:person/name]
  // at 9 on lost. A hidden value just drops out, as for entity 3. Friend 1 of entity 2 is shown as
  // an id map only, so neither it nor its address is read.
  const Case keyless_cases[] = {
      {"[:person/pin :person/nick]", 2,
       "{:person/nick #tavoro/redacted {:class 500, :type :db.type/string}, "
       ":person/pin #tavoro/redacted {:class 500, :type :db.type/long}}"},
      {"[:person/name :person/secret]", 3, "{:person/name \"Cy\"}"},
      {"[:address/city]", 20, "error: protection class 501 is not readable without its key"},
      // The component is expanded, so it is read.
      {"[:person/name :person/address]", 1,
       "error: protection class 501 is not readable without its key"},
      {"[:person/name]", 9, "error: type error: protection class 599 is not installed"},
      // Not followed, so not read.
      {"[:person/name :person/friend]", 2, "{:person/friend [{:db/id 1}], :person/name \"Bob\"}"},
  };
  expect_cases(db, keyless_cases, keyless);

  // Without a reader every value shows as stored; the hidden set still applies.
  auto hidden = std::make_shared<const std::set<EntityId>>(
      std::set<EntityId>{people.name, people.best, lost});
  const ProtectionView hiding{nullptr, hidden};
  const Case hiding_cases[] = {
      {"[:person/name :person/secret]", 3, "{:person/secret \"plain\"}"},
      {"[[:person/_best :default :none] :person/_friend]", 2,
       "{:person/_best :none, :person/_friend [{:db/id 1}]}"},
      {"[*]", 9, "{:db/id 9}"},
  };
  expect_cases(db, hiding_cases, hiding);
}

// Walks the chain of `key` maps from `value` without recursion: the number of levels and the
// innermost map.
std::pair<std::size_t, EdnValue> chain_end(const EdnValue& value, const EdnValue& key) {
  // Counts the starting map as level 1, so {:next {:next {:db/id 1}}} with key :next has 2 levels.
  std::size_t levels = 1;
  EdnValue at = value;
  while (const EdnValue* next = core::edn_map_get(at, key)) {
    // Stops one map early: the closing id map lacks the key, so the innermost map returned is the
    // last one that still has a link, and its text shows where the chain ended.
    if (!next->is(core::EdnKind::Map) || !core::edn_map_get(*next, key)) break;
    at = *next;
    ++levels;
  }
  return {levels, at};
}

// Lets go of a deeply nested chain of maps outermost first, so that no release recurses down
// the whole chain.
void drop_chain(EdnValue value, const EdnValue& key) {
  std::vector<EdnValue> levels;
  for (const EdnValue* at = &value; at && at->is(core::EdnKind::Map);
       at = core::edn_map_get(*at, key)) {
    // Keeps a handle on every level, so that letting go of an outer map never releases the last
    // hold on the one inside it.
    levels.push_back(*at);
  }
  // Gives up the outermost handle while the vector still holds every level; the loop after it can
  // then free one map at a time.
  value = EdnValue::nil();
  // Clears from the front explicitly, because the order in which a vector destroys its elements is
  // not guaranteed.
  for (EdnValue& level : levels)
    level = EdnValue::nil();
}

TEST(PullTest, RecursesDownLongChainsWithoutTheCallStack) {
  constexpr std::uint64_t kLength = 100'000;
  PullDb fx;
  const EntityId next = fx.attribute("chain/next", ValueType::Ref);
  // Links each entity to the next, up to the last, whose link is added separately.
  for (std::uint64_t e = 1; e < kLength; ++e)
    fx.ref(e, next, e + 1);
  fx.ref(kLength, next, 1);  // closes the cycle: the last link shows the first as an id map
  const db::Db db = fx.build();
  const EdnValue key = EdnValue::keyword(core::make_keyword("chain", "next"));

  auto result = pull(db, edn("[:db/id {:chain/next ...}]"), 1, {});
  ASSERT_TRUE(result);
  auto [levels, innermost] = chain_end(*result, key);
  // Every entity from 1 to 100000 is expanded once, and the link back to 1 ends the walk, so there
  // are as many levels as entities.
  EXPECT_EQ(levels, kLength);
  EXPECT_EQ(core::edn_to_string(innermost), "{:chain/next {:db/id 1}, :db/id 100000}");
  // Moved in, so that drop_chain gets the outermost handle itself and can take the chain apart
  // before the test ends.
  drop_chain(std::move(*result), key);

  // Here the depth ends the walk, not the cycle: entity 1 plus 99998 expanded levels reach entity
  // 99999, which makes 99999 maps, and entity 100000 shows as an id map although it is not yet on
  // the path.
  auto counted = pull(db, edn("[:db/id {:chain/next 99998}]"), 1, {});
  ASSERT_TRUE(counted);
  auto [counted_levels, counted_end] = chain_end(*counted, key);
  EXPECT_EQ(counted_levels, kLength - 1);
  EXPECT_EQ(core::edn_to_string(counted_end), "{:chain/next {:db/id 100000}, :db/id 99999}");
  drop_chain(std::move(*counted), key);
}

}  // namespace
}  // namespace tavoro::query
