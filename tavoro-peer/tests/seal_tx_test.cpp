/*
 * Checks that seal_tx_data finds the values of protected attributes in transaction forms and
 * replaces them with sealed forms, leaving the rest alone. Tests write transactions as EDN text,
 * which seal parses and runs against a small schema with a reader that holds the key for one of
 * its two classes. Results are opened again with unseal and compared as plain values, so the
 * checks don't depend on the sealed bytes. The last tests take the sealed text form by itself,
 * through build_sealed_value and parse_sealed_value.
 */
#include "tavoro/peer/seal_tx.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "edn_reader.hpp"
#include "tavoro/core/keyword.hpp"
#include "tavoro/db/protect/seal.hpp"
#include "tavoro/peer/sealed_form.hpp"

namespace tavoro::peer {
namespace {

using core::DatomValue;
using core::EdnValue;
using core::EntityId;
using core::ValueType;
using testing::edn;

constexpr EntityId kSecret{77};   // protection class, key id "k", epoch 2
constexpr EntityId kKeyless{78};  // protection class whose key nobody holds
constexpr EntityId kName{100};    // :user/name, Str, under kSecret
constexpr EntityId kEmail{101};   // :user/email, Str, unique, indexed, not protected
constexpr EntityId kFriend{102};  // :user/friend, Ref, under kSecret
constexpr EntityId kScore{103};   // :user/score, Double, under kSecret
constexpr EntityId kNote{104};    // :user/note, Str, under kKeyless
constexpr EntityId kPlain{105};   // :user/plain, Str
// The one entity with data in the test database; lookup refs on its email resolve to this id.
constexpr EntityId kAlice{(2ULL << 42) | 1};

// Builds the schema, the idents and then one datom. The schema snapshot is installed before the
// datom is applied, so that the email value is recorded under the finished schema and [:user/email
// "a@b"] can resolve.
db::Db protected_db() {
  db::Schema schema;
  auto attr = [&](EntityId id, ValueType type, bool indexed = false) {
    core::Attribute a;
    a.id = id;
    a.value_type = type;
    a.indexed = indexed;
    schema.attrs[id] = a;
  };
  attr(kName, ValueType::Str);
  attr(kEmail, ValueType::Str, true);
  attr(kFriend, ValueType::Ref);
  attr(kScore, ValueType::Double);
  attr(kNote, ValueType::Str);
  attr(kPlain, ValueType::Str);
  // Both classes are at epoch 2. The reader has a key for kSecret at that epoch and none for
  // kKeyless, which gives one class that can seal and one that can't.
  for (const auto& [id, key] : {std::pair{kSecret, "k"}, std::pair{kKeyless, "none"}}) {
    core::ProtectionClass cls;
    cls.id = id;
    cls.key_id = key;
    cls.current_epoch = 2;
    schema.classes[id] = cls;
  }
  // Protection is recorded by attribute. kEmail and kPlain get no entry, so their values must pass
  // through in the clear.
  for (EntityId id : {kName, kFriend, kScore})
    schema.protection.by_attribute[id] = {{1, kSecret}};
  schema.protection.by_attribute[kNote] = {{1, kKeyless}};
  core::Idents idents;
  for (const auto& [id, name] : {std::pair{kName, "user/name"}, std::pair{kEmail, "user/email"},
                                 std::pair{kFriend, "user/friend"}, std::pair{kScore, "user/score"},
                                 std::pair{kNote, "user/note"}, std::pair{kPlain, "user/plain"}}) {
    // Both directions are filled: forms name attributes by keyword, while by_id leads from an id
    // back to its name.
    idents.by_keyword[core::parse_keyword(name)] = id;
    idents.by_id[id] = core::parse_keyword(name);
  }
  const db::Db empty = db::install_schema_snapshot(db::empty_db(schema), idents, {});
  // Gives the tests a lookup ref that succeeds; any other email, such as "zz", doesn't resolve.
  const core::Datom email{kAlice, kEmail, DatomValue::str("a@b"), EntityId::tx_entity(1), true};
  return db::apply_datoms(empty, 1, std::span(&email, 1));
}

std::shared_ptr<db::protect::ProtectionReader> reader_with_key() {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(0x42);
  db::protect::ClassKeys keys;
  // Keys are found by class id and epoch together, so this epoch must match the current_epoch set
  // in protected_db.
  keys[{kSecret.value, 2}] = std::make_shared<const db::protect::ClassKey>(bytes);
  return db::protect::new_protection_reader(std::move(keys));
}

std::string edn_text(const EdnValue& value) {
  std::string out;
  core::print_edn(value, out);
  return out;
}

// The plain value inside a sealed text form, opened with the reader's keys.
DatomValue unseal(const db::Db& db, EntityId attribute, const EdnValue& form) {
  EXPECT_TRUE(is_sealed_form(form)) << edn_text(form);
  const auto sealed = parse_sealed_value(form.tagged_value());
  EXPECT_TRUE(sealed.has_value());
  // The temporary reader lives until the end of this full expression, so its keys stay valid
  // during the call.
  auto plain = db::protect::unseal_value(db.schema, reader_with_key()->keys(), attribute, *sealed,
                                         *db.interner);
  EXPECT_TRUE(plain.has_value());
  return *plain;
}

// The text is one outer vector whose items are the transaction forms.
std::expected<std::vector<EdnValue>, PeerError> seal(const db::Db& db, std::string_view forms) {
  // Kept in a named variable because the iterators taken from items() must stay valid while the
  // forms are copied.
  const EdnValue parsed = edn(forms);
  return seal_tx_data(db, *reader_with_key(),
                      std::vector<EdnValue>(parsed.items().begin(), parsed.items().end()));
}

// One transaction holds the places where a value may stand: vector and list forms, both values of
// a cas, map entries, collections, nested maps, and attributes given by id. Results are checked by
// index, so adding a form in the middle shifts the checks after it.
TEST(SealTxData, SealsEveryValuePositionOfProtectedAttributes) {
  const db::Db db = protected_db();
  auto out = seal(db,
                  R"([[:db/add 1 :user/name "Ann"]
                      [:db/retract 1 :user/name]
                      [:db/cas 1 :user/score 1 2.5]
                      {:user/name ["a" "b"] :user/plain "p"}
                      [:db/add "t" :user/friend [:user/email "a@b"]]
                      (:db/add 1 :user/name "list form")
                      [:db/add 1 100 "by id"]
                      {100 "key by id" :user/plain {:user/name "nested"}}
                      {:user/plain [{:user/name "in vector"} 3]}])");
  ASSERT_TRUE(out.has_value()) << out.error().message();
  const auto& f = *out;
  EXPECT_EQ(unseal(db, kName, f[0].items()[3]).as_str(), "Ann");
  // A retraction without a value has nothing to seal and keeps its text.
  EXPECT_EQ(edn_text(f[1]), "[:db/retract 1 :user/name]");
  // Old and new value are both sealed. The integer 1 comes back as the double 1.0, because a value
  // is converted to the attribute's type before sealing.
  EXPECT_EQ(unseal(db, kScore, f[2].items()[3]).as_double().value, 1.0);
  EXPECT_EQ(unseal(db, kScore, f[2].items()[4]).as_double().value, 2.5);
  // A vector under a protected attribute stands for several values, so each item is sealed by
  // itself and the vector stays.
  const auto names = f[3].entries()[0].second.items();
  ASSERT_EQ(names.size(), 2U);
  EXPECT_EQ(unseal(db, kName, names[1]).as_str(), "b");
  EXPECT_EQ(edn_text(f[3].entries()[1].second), "\"p\"");
  // The lookup ref is resolved before sealing, so the sealed content is the entity id and not the
  // email.
  EXPECT_EQ(unseal(db, kFriend, f[4].items()[3]).as_ref(), kAlice);
  EXPECT_TRUE(f[5].is(core::EdnKind::List));
  EXPECT_EQ(unseal(db, kName, f[5].items()[3]).as_str(), "list form");
  EXPECT_EQ(unseal(db, kName, f[6].items()[3]).as_str(), "by id");
  EXPECT_EQ(unseal(db, kName, f[7].entries()[0].second).as_str(), "key by id");
  // :user/plain is not protected, but its value is still walked to reach protected attributes in
  // the nested map.
  EXPECT_EQ(unseal(db, kName, f[7].entries()[1].second.entries()[0].second).as_str(), "nested");
  const auto in_vector = f[8].entries()[0].second.items();
  EXPECT_EQ(unseal(db, kName, in_vector[0].entries()[0].second).as_str(), "in vector");
  EXPECT_EQ(edn_text(in_vector[1]), "3");
}

TEST(SealTxData, LeavesFormsWithoutProtectedValuesUntouched) {
  const db::Db db = protected_db();
  // Covers forms where nothing may be sealed: unprotected attributes, a value that already has the
  // sealed tag, a bare keyword, a call to another transaction function and an empty vector. The
  // sealed value passes although its map lacks the proper fields, so it is not parsed here.
  const std::vector<EdnValue> forms = {
      edn(R"([:db/add 1 :user/plain "x"])"), edn(R"({:user/email "e" :db/id "t"})"),
      edn(R"([:db/add 1 :user/name #tavoro/sealed {:anything "goes"}])"), edn(":my/fn"),
      edn(R"([:my/txfn 1 :user/name "x"])"), edn("[]"),
      // 78 names a class, not an attribute.
      edn(R"([:db/add 1 78 "x"])")};
  auto out = seal_tx_data(db, *reader_with_key(), forms);
  ASSERT_TRUE(out.has_value());
  for (std::size_t i = 0; i < forms.size(); ++i) {
    // same_node asks for the very same node, so an equal rebuilt copy would fail. A keyword form
    // is accepted without that check.
    EXPECT_TRUE((*out)[i].same_node(forms[i]) || forms[i].kind() == core::EdnKind::Keyword) << i;
  }
  // A schema that protects nothing never consults the state and returns the forms as given.
  db::Db open = protected_db();
  open.schema.protection.by_attribute.clear();
  const std::vector<EdnValue> plain = {edn(R"([:db/add 1 :user/name "Ann"])")};
  // The reader has no keys, so sealing :user/name would fail here if its protection were still in
  // force.
  auto untouched = seal_tx_data(open, *db::protect::new_protection_reader({}), plain);
  ASSERT_TRUE(untouched.has_value());
  EXPECT_TRUE((*untouched)[0].same_node(plain[0]));
}

TEST(SealTxData, ReportsTheFirstFormThatCannotBeSealed) {
  const db::Db db = protected_db();
  // A protected ref must be a known entity id before it is sealed, hence the refusals of tempids,
  // unresolved lookup refs and negative ids. :db/current-tx is reported as the tempid "tavoro.tx".
  // A lookup ref is exactly an attribute and a value, so a vector of three items is a bad entity
  // position.
  const struct {
    const char* forms;
    const char* message;
  } cases[] = {
      {R"([[:db/add 1 :user/note "x"]])",
       "cannot seal for protection class 78: this peer holds no key for it"},
      {R"([{:user/plain {:user/note "deep"}}])",
       "cannot seal for protection class 78: this peer holds no key for it"},
      {R"([[:db/add 1 :user/friend :db/current-tx]])",
       R"(bad value value-position tempid "tavoro.tx" must be resolved by the client)"},
      {R"([[:db/add 1 :user/friend "tmp"]])",
       R"(bad value value-position tempid "tmp" must be resolved by the client)"},
      {R"([[:db/add 1 :user/friend [:user/email "zz"]]])",
       R"(bad value lookup ref [:user/email "zz"] did not resolve)"},
      {R"([[:db/add 1 :user/friend -1]])", "bad entity position: -1"},
      {R"([[:db/add 1 :user/friend [:user/email "a" 1]]])",
       R"(bad entity position: [:user/email "a" 1])"},
      {R"([[:db/add 1 :user/friend ["user/email" "a"]]])",
       R"(bad transaction form: attribute position "user/email")"},
      {R"([[:db/add 1 :user/friend [:no/such "a"]]])", "unknown attribute :no/such"},
      {R"([[:db/add 1 :user/friend :no/such]])", "unknown attribute :no/such"},
      {R"([[:db/add 1 :user/name nil]])", "bad value nil"},
      {R"([[:db/add 1 :user/name #uuid "zz"]])", R"(bad value #uuid "zz")"},
  };
  for (const auto& c : cases) {
    auto out = seal(db, c.forms);
    ASSERT_FALSE(out.has_value()) << c.forms;
    EXPECT_EQ(out.error().message(), c.message) << c.forms;
  }
  // A Long for a Str attribute reaches sealing, which refuses the type.
  auto wrong_type = seal(db, R"([[:db/add 1 :user/name 5]])");
  ASSERT_FALSE(wrong_type.has_value());
  EXPECT_EQ(wrong_type.error().kind(), PeerError::Kind::Protection);
}

TEST(SealTxData, RefusesNestingDeeperThanTheWireCarries) {
  const db::Db db = protected_db();
  EdnValue deep = edn(R"({:user/name "x"})");
  // Wraps the protected map 600 times, giving 601 nested maps. Such depth must end in a form error
  // and not in unbounded recursion.
  for (int i = 0; i < 600; ++i)
    deep = EdnValue::map({{edn(":user/plain"), deep}});
  auto out = seal_tx_data(db, *reader_with_key(), {deep});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind(), PeerError::Kind::TxForm);
}

TEST(SealedForm, RoundTripsEveryValueType) {
  // Runs over the type codes from 0 up to kValueTypeCount, so a newly added value type is covered
  // as long as the codes have no gaps.
  for (std::uint8_t code = 0; code < core::kValueTypeCount; ++code) {
    // Extreme values for the fields. The class id 2^64 - 1 doesn't fit in a signed EDN long, so it
    // comes back as 2^63 - 1 = 9223372036854775807, while the largest 32-bit epoch survives. The
    // body's length is given because the literal starts with a zero byte, which would otherwise
    // end it.
    const core::Sealed sealed{.class_id = EntityId{std::numeric_limits<std::uint64_t>::max()},
                              .epoch = 4294967295U,
                              .vtype = static_cast<ValueType>(code),
                              .body = core::SharedBytes(std::string_view("\x00\xab\xff", 3))};
    const EdnValue form = build_sealed_value(sealed);
    const auto back = parse_sealed_value(form.tagged_value());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->class_id.value, std::uint64_t{std::numeric_limits<std::int64_t>::max()});
    EXPECT_EQ(back->epoch, sealed.epoch);
    EXPECT_EQ(back->vtype, sealed.vtype);
    EXPECT_EQ(back->body.view(), sealed.body.view());
  }
  // Pins the exact text: the body is lowercase hex, so the byte 0x0a prints as "0a", and the keys
  // appear in alphabetical order.
  EXPECT_EQ(edn_text(build_sealed_value(
                {EntityId{5}, 1, ValueType::Str, core::SharedBytes(std::string_view("\x0a"))})),
            R"(#tavoro/sealed {:body "0a", :class 5, :epoch 1, :vtype :db.type/string})");
}

TEST(SealedForm, RejectsMalformedMaps) {
  // Shows what is tolerated: a type keyword from another namespace, a body tagged #bytes with
  // uppercase hex, and an extra key.
  const char* ok = R"({:class 1 :epoch 0 :vtype :x/long :body #bytes "AB" :extra 1})";
  EXPECT_TRUE(parse_sealed_value(edn(ok)).has_value());
  // The bodies "abc" and "zz" fail as hex, one for its odd length and one for its digits. The
  // epoch 4294967296 is one above the 32-bit maximum. The others have a negative number, an
  // unknown type, a missing class, a field of the wrong kind, or are no map at all.
  for (const char* bad : {
           R"({:class 1 :epoch 0 :vtype :db.type/long :body "abc"})",
           R"({:class 1 :epoch 0 :vtype :db.type/long :body "zz"})",
           R"({:class 1 :epoch 4294967296 :vtype :db.type/long :body ""})",
           R"({:class 1 :epoch -1 :vtype :db.type/long :body ""})",
           R"({:class -1 :epoch 0 :vtype :db.type/long :body ""})",
           R"({:class 1 :epoch 0 :vtype :db.type/text :body ""})",
           R"({:epoch 0 :vtype :db.type/long :body ""})",
           R"({:class 1 :epoch 0 :vtype :db.type/long :body 5})",
           R"({:class 1 :epoch 0 :vtype "long" :body ""})",
           R"([:class 1])",
       }) {
    EXPECT_FALSE(parse_sealed_value(edn(bad)).has_value()) << bad;
  }
}

}  // namespace
}  // namespace tavoro::peer
