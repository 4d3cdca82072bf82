/*
 * Runs small hand-built transactions through derive_schema, checks what they leave in a Schema and
 * an Idents, and then checks the bootstrap table both start from. Each tx call folds one batch of
 * datoms into the same fixture objects, so the later steps of a test depend on what the earlier
 * ones left. Results are read back through lookups such as attribute_by_id and
 * protection_timeline_of, or straight from the maps.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tavoro/db/bootstrap.hpp"
#include "tavoro/db/derive_schema.hpp"
#include "tavoro/db/idents.hpp"

namespace tavoro::db {
namespace {

using core::Datom;
using core::DatomValue;

// This is 8796093022209, far above the highest bootstrap id, 97, so the attribute under test
// cannot collide with an installed one.
constexpr EntityId kE{(std::uint64_t{2} << 42) + 1};
// The two classes appear only as ref values; no datom in these tests is about them.
constexpr EntityId kClassA{900};
constexpr EntityId kClassB{901};

class DeriveSchema : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each TEST_F, so every such test starts from the bootstrap
  // state alone.
  DeriveSchema() { install_bootstrap_schema(schema, idents); }

  // A keyword value, interned on first use.
  DatomValue kw(std::string_view text) {
    return DatomValue::keyword(core::intern_keyword(interner, core::parse_keyword(text)));
  }
  // The datom's own tx stays at 0; derive_schema takes the transaction number from its separate t
  // argument, and that is what the protection timeline shows.
  static Datom add(EntityId a, DatomValue v, EntityId e = kE) {
    return Datom{e, a, std::move(v), EntityId::tx_entity(0), true};
  }
  static Datom retract(EntityId a, DatomValue v, EntityId e = kE) {
    return Datom{e, a, std::move(v), EntityId::tx_entity(0), false};
  }
  void tx(std::uint64_t t, const std::vector<Datom>& datoms) {
    derive_schema(schema, idents, interner, t, datoms);
  }
  std::optional<Attribute> attr() const { return attribute_by_id(schema, kE); }

  Schema schema;
  Idents idents;
  core::KeywordInterner interner;
};

TEST_F(DeriveSchema, ValueTypeMakesTheAttribute) {
  tx(1, {add(kDbCardinality, kw("db.cardinality/many"))});
  EXPECT_EQ(attr(), std::nullopt);
  tx(2, {add(kDbValueType, kw("db.type/nonsense")), add(kDbIndex, DatomValue::boolean(true))});
  EXPECT_EQ(attr(), std::nullopt);
  // A keyword id the interner never gave is skipped too.
  tx(3, {add(kDbValueType, DatomValue::keyword(999999))});
  EXPECT_EQ(attr(), std::nullopt);

  // Cardinality comes before the value type here, yet it applies: order within a batch does not
  // matter for creating the attribute.
  tx(4, {add(kDbCardinality, kw("db.cardinality/many")), add(kDbValueType, kw("db.type/string"))});
  ASSERT_TRUE(attr().has_value());
  EXPECT_EQ(attr()->value_type, ValueType::Str);
  EXPECT_EQ(attr()->cardinality, Cardinality::Many);
  // The :db/index true of transaction 2 came while no attribute existed, and it was not kept for
  // later.
  EXPECT_FALSE(attr()->indexed);
}

TEST_F(DeriveSchema, TypeComesFromTheKeywordNameAlone) {
  // The namespace is ignored ("other/ref") and may be absent ("boolean"), but the name must match
  // whole and in case.
  const struct {
    std::string keyword;
    std::optional<ValueType> type;
  } rows[] = {
      {"db.type/long", ValueType::Long}, {"other/ref", ValueType::Ref},
      {"boolean", ValueType::Bool},      {"db.type/bytes", ValueType::Bytes},
      {"db.type/Long", std::nullopt},    {"db.type/str", std::nullopt},
  };
  for (const auto& row : rows) {
    // Without the erase, a row that expects no type could still see the attribute left by the row
    // before it.
    schema.attrs.erase(kE);
    tx(1, {add(kDbValueType, kw(row.keyword))});
    const auto a = attr();
    EXPECT_EQ(a ? std::optional(a->value_type) : std::nullopt, row.type) << row.keyword;
  }
}

TEST_F(DeriveSchema, UniqueKeepsIndexedRaised) {
  // No :db/index is given: unique alone raises indexed.
  tx(1, {add(kDbValueType, kw("db.type/long")), add(kDbUnique, kw("db.unique/identity"))});
  EXPECT_EQ(attr()->unique, Unique::Identity);
  EXPECT_TRUE(attr()->indexed);
  // :db/index false cannot lower indexed while unique is set.
  tx(2, {add(kDbIndex, DatomValue::boolean(false))});
  EXPECT_TRUE(attr()->indexed);
  // Retracting unique clears it; indexed was stored and stays.
  tx(3, {retract(kDbUnique, kw("db.unique/identity"))});
  EXPECT_EQ(attr()->unique, std::nullopt);
  EXPECT_TRUE(attr()->indexed);
  tx(4, {add(kDbIndex, DatomValue::boolean(false))});
  EXPECT_FALSE(attr()->indexed);
  // Unknown names leave unique alone; any non-true value clears a flag.
  tx(5, {add(kDbUnique, kw("db.unique/value")), add(kDbNoHistory, DatomValue::long_value(1))});
  tx(6, {add(kDbUnique, kw("db.unique/other")), add(kDbIsComponent, DatomValue::boolean(true))});
  // The value set in transaction 5 survives the unknown name in transaction 6.
  EXPECT_EQ(attr()->unique, Unique::Value);
  EXPECT_FALSE(attr()->no_history);
  EXPECT_TRUE(attr()->is_component);
}

TEST_F(DeriveSchema, NetValuePerEntityAndAttribute) {
  // Both datoms fall in one batch and name the same value, so they cancel and no doc is stored.
  tx(1, {add(kDbDoc, DatomValue::str("old")), retract(kDbDoc, DatomValue::str("old"))});
  EXPECT_FALSE(schema.docs.contains(kE));
  // A retraction of some other value does not cancel the assertion before it.
  tx(2, {add(kDbDoc, DatomValue::str("kept")), retract(kDbDoc, DatomValue::str("other"))});
  EXPECT_EQ(schema.docs.at(kE), "kept");
  // A retraction seen first leaves no value: the doc goes.
  tx(3, {retract(kDbDoc, DatomValue::str("x"))});
  EXPECT_FALSE(schema.docs.contains(kE));
  // The last assertion wins.
  tx(4, {add(kDbRetired, DatomValue::boolean(true)), add(kDbRetired, DatomValue::boolean(false))});
  EXPECT_FALSE(schema.retired.contains(kE));
  tx(5, {add(kDbRetired, DatomValue::boolean(true))});
  EXPECT_TRUE(schema.retired.contains(kE));
  // Datoms of ordinary attributes are not schema datoms.
  const Schema before = schema;
  // Attribute 63 is in the bootstrap table but is not a schema attribute, so even a type keyword
  // under it changes nothing.
  tx(6, {add(EntityId{63}, kw("db.type/long")), add(kDbTxInstant, DatomValue::instant(5))});
  EXPECT_EQ(schema, before);
}

TEST_F(DeriveSchema, ProtectionTimelineRecordsChangesOnly) {
  tx(1,
     {add(kDbValueType, kw("db.type/string")), retract(kDbProtection, DatomValue::ref(kClassA))});
  EXPECT_TRUE(protection_timeline_of(schema, kE).empty());
  tx(2, {add(kDbProtection, DatomValue::ref(kClassA))});
  // Asserting the class already in force adds no entry.
  tx(3, {add(kDbProtection, DatomValue::ref(kClassA))});
  EXPECT_TRUE(attribute_is_protected(schema, kE));
  // Class B replaces A without a retraction of A, and this makes one entry, not two.
  tx(4, {add(kDbProtection, DatomValue::ref(kClassB))});
  tx(5, {retract(kDbProtection, DatomValue::ref(kClassB))});
  const std::vector<ProtectionEntry> want = {{2, kClassA}, {4, kClassB}, {5, std::nullopt}};
  const auto got = protection_timeline_of(schema, kE);
  EXPECT_EQ(std::vector<ProtectionEntry>(got.begin(), got.end()), want);
  EXPECT_FALSE(attribute_is_protected(schema, kE));
  // A non-ref value counts as no class: already unprotected, nothing is added.
  tx(6, {add(kDbProtection, DatomValue::long_value(1))});
  EXPECT_EQ(protection_timeline_of(schema, kE).size(), 3u);
}

TEST_F(DeriveSchema, IdentRenameKeepsTheOldKeyword) {
  const auto a = core::parse_keyword("user/a");
  const auto b = core::parse_keyword("user/b");
  tx(1, {add(kDbIdent, kw("user/a"))});
  tx(2, {retract(kDbIdent, kw("user/a")), add(kDbIdent, kw("user/b"))});
  EXPECT_EQ(lookup_ident(idents, a), kE);
  EXPECT_EQ(lookup_ident(idents, b), kE);
  // by_keyword keeps both names, while by_id holds only the newest.
  EXPECT_EQ(idents.by_id.at(kE), b);
  // A retracted ident removes nothing.
  tx(3, {retract(kDbIdent, kw("user/b"))});
  EXPECT_EQ(lookup_ident(idents, b), kE);
}

TEST(Bootstrap, TableInvariants) {
  const auto table = bootstrap_attributes();
  ASSERT_EQ(table.size(), 44u);
  std::set<std::uint64_t> ids;
  std::vector<std::uint64_t> unique;
  for (const auto& [keyword, attribute] : table) {
    ids.insert(attribute.id.value);
    if (attribute.unique) unique.push_back(attribute.id.value);
    EXPECT_FALSE(attribute.no_history);
    EXPECT_TRUE(!attribute.unique || attribute.indexed);
  }
  // Eight ids here and 36 from 62 to 97 make 44, the table's size, so the set comparison also
  // proves that no id occurs twice.
  std::set<std::uint64_t> want = {10, 40, 41, 42, 43, 44, 45, 50};
  for (std::uint64_t id = 62; id <= 97; ++id)
    want.insert(id);
  EXPECT_EQ(ids, want);
  EXPECT_EQ(unique, (std::vector<std::uint64_t>{10, 63}));
  EXPECT_EQ(table[0].first, core::parse_keyword("db/ident"));
  EXPECT_EQ(table[32].first, core::make_keyword("db.saga.compensation", "key"));

  std::set<std::uint64_t> schema_attrs;
  for (std::uint64_t id = 0; id < 100; ++id) {
    if (is_schema_attribute(EntityId{id})) schema_attrs.insert(id);
  }
  // Ids 50 and 63 are in the table but absent here: being installed does not make an attribute a
  // schema attribute.
  EXPECT_EQ(schema_attrs, (std::set<std::uint64_t>{10, 40, 41, 42, 43, 44, 45, 62, 80, 81}));
}

TEST(Bootstrap, InstallReplacesEarlierEntries) {
  Schema schema;
  Idents idents;
  // Plants a wrong definition, and below it a wrong id for the keyword, to show that installing
  // overwrites both.
  schema.attrs[kDbDoc] =
      Attribute{kDbDoc, ValueType::Long, Cardinality::Many, {}, true, true, true};
  idents.by_keyword[core::parse_keyword("db/doc")] = EntityId{5};
  install_bootstrap_schema(schema, idents);
  // Still 44, so the planted entry was replaced and not kept beside the new one.
  EXPECT_EQ(schema.attrs.size(), 44u);
  EXPECT_EQ(schema.attrs.at(kDbDoc).value_type, ValueType::Str);
  EXPECT_EQ(lookup_ident(idents, core::parse_keyword("db/doc")), kDbDoc);
  EXPECT_EQ(idents.by_id.at(EntityId{97}), core::make_keyword("db.saga.compensation", "error"));
}

}  // namespace
}  // namespace tavoro::db
