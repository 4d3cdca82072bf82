// Data patterns and special forms reading a protected attribute through readers with and
// without the class key, under each missing-key policy.
#include <array>

#include <gtest/gtest.h>

#include "clause_fixture.hpp"
#include "tavoro/db/protect/seal.hpp"

namespace tavoro::query {
namespace {

using core::DatomValue;
using core::EntityId;
using db::protect::ClassKeys;
using testing::ClauseRun;

constexpr EntityId kSsn{300};
constexpr EntityId kClass{500};

ClassKeys class_keys() {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(0x42);
  ClassKeys keys;
  keys[{kClass.value, 0}] = std::make_shared<const db::protect::ClassKey>(bytes);
  return keys;
}

// :secret/ssn (a string under class 500) sealed for entities 1 and 2; entity 3 holds a plain
// value left from before the attribute was protected.
db::Db secret_db(core::MissingKeyPolicy policy) {
  db::Schema schema;
  schema.attrs[kSsn].id = kSsn;
  schema.attrs[kSsn].value_type = core::ValueType::Str;
  core::ProtectionClass cls;
  cls.id = kClass;
  cls.key_id = "k";
  cls.on_missing_key = policy;
  schema.classes[kClass] = cls;
  schema.protection.by_attribute[kSsn] = {{1, kClass}};
  core::Idents idents;
  db::ident_insert(idents, core::parse_keyword("secret/ssn"), kSsn);
  const core::KeywordInterner interner;
  db::Db out = db::install_schema_snapshot(db::empty_db(schema), idents, interner);
  const auto sealed = [&](const char* text) {
    return DatomValue::sealed(
        *db::protect::seal_value(out.schema, class_keys(), kSsn, DatomValue::str(text), interner));
  };
  return db::apply_datoms(out, 1,
                          std::vector<core::Datom>{
                              testing::People::add(EntityId{1}, kSsn, sealed("111"), 1),
                              testing::People::add(EntityId{2}, kSsn, sealed("222"), 1),
                              testing::People::add(EntityId{3}, kSsn, DatomValue::str("333"), 1),
                          });
}

struct Reading {
  std::string result;
  std::uint64_t visited = 0;
};

Reading read(const db::Db& db, const char* clause, const char* rows, bool with_key) {
  const SourceMap sources{{"$", &db}};
  ClauseRun run(db, clause, rows, &sources, kUnlimitedFuel, nullptr,
                db::protect::new_protection_reader(with_key ? class_keys() : ClassKeys{}));
  return {run.result, run.context.datoms_visited};
}

TEST(ProtectedScanTest, ValuesAsTheReaderSeesThem) {
  const char* redacted = "#tavoro/redacted {:class 500, :type :db.type/string}";
  const struct {
    core::MissingKeyPolicy policy;
    bool with_key;
    const char* clause;
    const char* rows;
    std::string expected;
    std::uint64_t visited;
  } cases[] = {
      // The key holder reads plain values and matches them against plain constants.
      {core::MissingKeyPolicy::Error, true, "[?e :secret/ssn ?s]", "[{}]",
       R"({?e r1 ?s "111"} {?e r2 ?s "222"} {?e r3 ?s "333"})", 3},
      {core::MissingKeyPolicy::Error, true, "[?e :secret/ssn \"222\"]", "[{}]", "{?e r2}", 3},
      // Without the key: redacted, hidden (still costing fuel) or an error, by the class.
      {core::MissingKeyPolicy::Redact, false, "[?e :secret/ssn ?s]", "[{?e 1}]",
       std::string("{?e 1 ?s ") + redacted + "}", 1},
      {core::MissingKeyPolicy::Redact, false, "[?e :secret/ssn \"111\"]", "[{}]", "", 3},
      {core::MissingKeyPolicy::Hide, false, "[?e :secret/ssn ?s]", "[{}]", "", 3},
      {core::MissingKeyPolicy::Error, false, "[?e :secret/ssn ?s]", "[{}]",
       "protection class 500 is not readable without its key", 1},
      // missing? and get-else see what the reader sees, and spend nothing.
      {core::MissingKeyPolicy::Hide, false, "[(missing? $ ?e :secret/ssn)]", "[{?e 1} {?e 4}]",
       "{?e 1} {?e 4}", 0},
      {core::MissingKeyPolicy::Redact, false, "[(missing? $ ?e :secret/ssn)]", "[{?e 1} {?e 4}]",
       "{?e 4}", 0},
      {core::MissingKeyPolicy::Hide, false, "[(get-else $ ?e :secret/ssn \"-\") ?s]", "[{?e 1}]",
       R"({?e 1 ?s "-"})", 0},
      {core::MissingKeyPolicy::Hide, true, "[(get-else $ ?e :secret/ssn \"-\") ?s]", "[{?e 1}]",
       R"({?e 1 ?s "111"})", 0},
      {core::MissingKeyPolicy::Error, false, "[(get-else $ ?e :secret/ssn \"-\") ?s]", "[{?e 1}]",
       "protection class 500 is not readable without its key", 0},
  };
  for (const auto& c : cases) {
    const db::Db db = secret_db(c.policy);
    const Reading got = read(db, c.clause, c.rows, c.with_key);
    EXPECT_EQ(got.result, c.expected) << c.clause << " " << c.rows;
    EXPECT_EQ(got.visited, c.visited) << c.clause << " " << c.rows;
  }
}

}  // namespace
}  // namespace tavoro::query
