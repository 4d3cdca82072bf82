// Protected attributes from end to end: a local connection holding the class keys seals what it
// sends and reads the plaintext back through the transactor's reports; one without them sees
// each value as its class's policy says.
#include "tavoro/client/local_protection.hpp"

#include <gtest/gtest.h>

#include "local_fixture.hpp"
#include "tavoro/client/local_db.hpp"
#include "tavoro/core/wire_codec.hpp"
#include "tavoro/db/db_indexes.hpp"
#include "tavoro/db/idents.hpp"
#include "tavoro/peer/sealed_form.hpp"

namespace tavoro::client {
namespace {

// One class per policy for readers without the key, each guarding one text attribute; class 300
// also guards a keyword and a reference attribute.
struct Guarded {
  std::string_view attribute;
  std::uint64_t class_id;
  core::MissingKeyPolicy policy;
  std::string_view plaintext;
};

constexpr Guarded kGuarded[] = {
    {"secret/redacted", 300, core::MissingKeyPolicy::Redact, "alpha"},
    {"secret/hidden", 301, core::MissingKeyPolicy::Hide, "beta"},
    {"secret/refused", 302, core::MissingKeyPolicy::Error, "gamma"},
};

// The attributes go under their classes through an ordinary schema transaction.
constexpr std::string_view kSchema = R"([
  {:db/ident :item/name :db/valueType :db.type/string :db/cardinality :db.cardinality/one}
  {:db/ident :secret/redacted :db/valueType :db.type/string :db/cardinality :db.cardinality/one
   :db/protection 300}
  {:db/ident :secret/hidden :db/valueType :db.type/string :db/cardinality :db.cardinality/one
   :db/protection 301}
  {:db/ident :secret/refused :db/valueType :db.type/string :db/cardinality :db.cardinality/one
   :db/protection 302}
  {:db/ident :secret/tag :db/valueType :db.type/keyword :db/cardinality :db.cardinality/one
   :db/protection 300}
  {:db/ident :secret/owner :db/valueType :db.type/ref :db/cardinality :db.cardinality/one
   :db/protection 300}])";

constexpr std::string_view kBox =
    R"({:db/id "box" :item/name "box" :secret/redacted "alpha" :secret/hidden "beta"
        :secret/refused "gamma" :secret/tag :color/red})";

std::shared_ptr<LocalClient> connect(testing::LiveTransactor& transactor,
                                     peer::SharedClassKeySource keys) {
  auto config = peer::single_endpoint_config("http://" + transactor.target(), "test");
  config.class_key_source = std::move(keys);
  auto started = run(peer::start_peer(std::move(config)));
  if (!started) throw std::runtime_error(started.error().message());
  return std::make_shared<LocalClient>(*started);
}

std::string error_text(const ClientError& error) {
  return display_client_error(error);
}

class LocalProtectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const Guarded& guarded : kGuarded) {
      core::ProtectionClass cls;
      cls.id = core::EntityId{guarded.class_id};
      cls.key_id = fmt::format("key-{}", guarded.class_id);
      cls.current_epoch = 1;
      cls.on_missing_key = guarded.policy;
      transactor.install_protection_class(cls);
    }
    ASSERT_TRUE(transactor.transact(edn(kSchema)).has_value());
  }

  // The query's result in EDN, or the error's text.
  static std::string query(LocalClient& client, std::string_view text) {
    auto target = run(client.db()).value();
    auto result = run(target.backend->query(ViewSelector::current(), edn(text), {}, std::nullopt));
    return result ? fmt::format("{}", result->value) : error_text(result.error());
  }

  testing::LiveTransactor transactor;
};

// The forms of the last Transact request, as the transactor received them.
std::vector<core::EdnValue> last_sent_forms(testing::LiveTransactor& transactor) {
  const std::string bytes = transactor.server().transact_requests().back().tx_data();
  auto forms =
      core::decode_wire({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  if (!forms) return {};
  return {forms->items().begin(), forms->items().end()};
}

// The class of a value in sealed text form at key epoch 1; 0 for anything else.
std::uint64_t sealed_class(const core::EdnValue& value) {
  if (!peer::is_sealed_form(value)) return 0;
  auto sealed = peer::parse_sealed_value(value.tagged_value());
  return sealed && sealed->epoch == 1 ? sealed->class_id.value : 0;
}

TEST_F(LocalProtectionTest, AKeyHolderSendsOnlySealedValuesAndReadsThePlaintextBack) {
  auto keyed = connect(transactor, transactor.class_keys());
  const auto shelf = transactor.transact(edn(R"([{:db/id "shelf" :item/name "shelf"}])"));
  ASSERT_TRUE(shelf.has_value());
  const std::uint64_t shelf_id = shelf->tempids.at("shelf").value;
  auto sent = run(keyed->transact(
      {edn(kBox), edn(fmt::format(R"([:db/add "box" :secret/owner {}])", shelf_id))}));
  ASSERT_TRUE(sent.has_value()) << error_text(sent.error());

  // No plaintext of a protected attribute travelled: each value went as the sealed form of its
  // class, the reference included, and is stored sealed. The unprotected name went as it was.
  const std::string raw = transactor.server().transact_requests().back().tx_data();
  for (const char* plaintext : {"alpha", "beta", "gamma", "color/red"})
    EXPECT_EQ(raw.find(plaintext), std::string::npos) << plaintext;
  const auto forms = last_sent_forms(transactor);
  ASSERT_EQ(forms.size(), 2u);
  std::map<std::string, std::uint64_t> classes;
  for (const auto& [key, value] : forms[0].entries())
    classes[fmt::format("{}", key)] = sealed_class(value);
  classes["owner"] = sealed_class(forms[1].items()[3]);
  EXPECT_EQ(classes, (std::map<std::string, std::uint64_t>{{":db/id", 0},
                                                           {":item/name", 0},
                                                           {":secret/hidden", 301},
                                                           {":secret/redacted", 300},
                                                           {":secret/refused", 302},
                                                           {":secret/tag", 300},
                                                           {"owner", 300}}));
  const db::Db stored = transactor.db();
  const core::EntityId box = sent->tempids.at("box");
  for (const char* name :
       {"secret/redacted", "secret/hidden", "secret/refused", "secret/tag", "secret/owner"}) {
    const auto attribute = db::lookup_ident(*stored.idents, core::parse_keyword(name));
    const auto values = db::entity_attribute_values(stored, box, *attribute);
    ASSERT_EQ(values.size(), 1u) << name;
    EXPECT_EQ(values[0].kind(), core::DatomKind::Sealed) << name;
  }

  // The reports brought the sealed datoms back; the keys open them for query, pull and datoms,
  // and a pull follows the opened reference.
  for (const Guarded& guarded : kGuarded)
    EXPECT_EQ(query(*keyed, fmt::format("[:find ?v . :where [_ :{} ?v]]", guarded.attribute)),
              fmt::format("\"{}\"", guarded.plaintext));
  auto target = sent->db_after;
  const auto box_id = core::EdnValue::long_value(static_cast<std::int64_t>(box.value));
  auto pulled =
      run(target.backend->pull(ViewSelector::current(),
                               edn("[:secret/redacted :secret/hidden :secret/refused :secret/tag "
                                   "{:secret/owner [:item/name]}]"),
                               box_id));
  ASSERT_TRUE(pulled.has_value()) << error_text(pulled.error());
  EXPECT_EQ(fmt::format("{}", *pulled),
            R"({:secret/hidden "beta", :secret/owner {:item/name "shelf"}, )"
            R"(:secret/redacted "alpha", :secret/refused "gamma", :secret/tag :color/red})");
  std::vector<core::EdnValue> entity{box_id};
  auto rows =
      run(target.backend->datoms(ViewSelector::current(), core::IndexKind::Eavt, entity, 0));
  ASSERT_TRUE(rows.has_value()) << error_text(rows.error());
  std::vector<std::string> values;
  for (const DatomRow& row : *rows)
    values.push_back(fmt::format("{}", row.v));
  EXPECT_EQ(values, (std::vector<std::string>{R"("box")", R"("alpha")", R"("beta")", R"("gamma")",
                                              ":color/red", std::to_string(shelf_id)}));
}

TEST_F(LocalProtectionTest, AReaderWithoutTheKeySeesWhatEachClassAllows) {
  auto keyed = connect(transactor, transactor.class_keys());
  ASSERT_TRUE(run(keyed->transact({edn(kBox)})).has_value());
  auto unkeyed = connect(transactor, nullptr);

  struct Case {
    std::string_view attribute;
    std::string query;  // [:find [?v ...] ...]: the values, or the error's text
    std::size_t rows;   // what a datom scan of the attribute returns
  };
  const Case cases[] = {
      {"secret/redacted", "[#tavoro/redacted {:class 300, :type :db.type/string}]", 1},
      {"secret/hidden", "[]", 0},
      {"secret/refused", "protection class 302 is not readable without its key", 0},
  };
  auto target = run(unkeyed->db()).value();
  ASSERT_EQ(static_cast<const LocalDb&>(*target.backend).snapshot().basis_t, 2u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attribute);
    EXPECT_EQ(query(*unkeyed, fmt::format("[:find [?v ...] :where [_ :{} ?v]]", c.attribute)),
              c.query);
    std::vector<core::EdnValue> attribute{edn(fmt::format(":{}", c.attribute))};
    auto rows =
        run(target.backend->datoms(ViewSelector::current(), core::IndexKind::Aevt, attribute, 0));
    if (c.rows == 0 && c.query.starts_with("protection")) {
      ASSERT_FALSE(rows.has_value());
      EXPECT_EQ(error_text(rows.error()), c.query);
      continue;
    }
    ASSERT_TRUE(rows.has_value()) << error_text(rows.error());
    ASSERT_EQ(rows->size(), c.rows);
    if (c.rows == 1) {
      EXPECT_EQ(fmt::format("[{}]", (*rows)[0].v), c.query);
    }
  }

  // Without the key nothing can be sealed, and nothing is sent.
  const std::size_t calls = transactor.server().transact_requests().size();
  auto refused = run(unkeyed->transact({edn(R"({:item/name "cup" :secret/redacted "x"})")}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(error_text(refused.error()),
            "cannot seal for protection class 300: this peer holds no key for it");
  EXPECT_EQ(transactor.server().transact_requests().size(), calls);
}

}  // namespace
}  // namespace tavoro::client
