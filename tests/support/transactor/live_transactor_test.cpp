/*
 * Tests the transactor both through direct calls and as a real subscriber would see it over the
 * network. The direct tests run EDN forms and then check the basis, the temporary ids and the
 * stored values; the last one opens subscriptions against a transactor that goes on from another's
 * database. Most expected numbers follow from one rule: a new database starts at basis 0 and each
 * accepted transaction adds one.
 */
#include "live_transactor.hpp"

#include <gtest/gtest.h>

#include "edn_reader.hpp"
#include "tavoro/db/db_indexes.hpp"
#include "tavoro/db/idents.hpp"
#include "tavoro/peer/subscription_handshake.hpp"
#include "tavoro/runtime/block_on.hpp"

namespace tavoro::testing {
namespace {

core::EdnValue edn(std::string_view text) {
  return read_edn(text).value();
}

// Mixes both ways of writing a transaction: maps, and :db/add forms tied together by the temporary
// id "age". The unique identity on :person/name is what lets a later transaction address an entity
// as [:person/name "Bo"].
constexpr const char* kSchemaTx = R"([{:db/ident :person/name :db/valueType :db.type/string
                                       :db/cardinality :db.cardinality/one :db/unique :db.unique/identity}
                                      [:db/add "age" :db/ident :person/age]
                                      [:db/add "age" :db/valueType :db.type/long]
                                      [:db/add "age" :db/cardinality :db.cardinality/one]
                                      {:db/ident :person/friend :db/valueType :db.type/ref
                                       :db/cardinality :db.cardinality/many}])";

TEST(TxProcessor, InstallsAttributesNumbersTempidsAndReplacesCardinalityOneValues) {
  LiveTransactorOptions options;
  options.clock = [] { return std::int64_t{1000}; };
  LiveTransactor transactor(std::move(options));
  ASSERT_TRUE(transactor.transact(edn(kSchemaTx)).has_value());
  auto people = transactor.transact(edn(R"([{:db/id "a" :person/name "Ann" :person/friend ["b"]}
                                            {:db/id "b" :person/name "Bo" :person/age 7}])"));
  ASSERT_TRUE(people.has_value()) << people.error();
  // The schema transaction took number 1, so this one moves the basis from 1 to 2.
  EXPECT_EQ(people->basis_before, 1u);
  EXPECT_EQ(people->basis_t, 2u);
  ASSERT_EQ(people->tempids.size(), 2u);
  const core::EntityId bo = people->tempids.at("b");
  EXPECT_EQ(bo.partition(), core::EntityId::kUserPartition);

  ASSERT_TRUE(transactor.transact(edn(R"([[:db/add [:person/name "Bo"] :person/age 8]])")));
  const auto db = transactor.db();
  const auto age = db::lookup_ident(*db.idents, core::parse_keyword("person/age"));
  ASSERT_TRUE(age.has_value());
  // Bo's age was 7; as the attribute has cardinality one, adding 8 must leave 8 as the only value.
  EXPECT_EQ(db::entity_attribute_values(db, bo, *age),
            std::vector{core::DatomValue::long_value(8)});
}

TEST(TxProcessor, RefusesWhatItDoesNotKnow) {
  LiveTransactor transactor;
  ASSERT_TRUE(transactor.transact(edn(kSchemaTx)).has_value());
  // In order: an unknown attribute, an unsupported function, a string for a long attribute, a
  // retraction on a temporary id, a form that is a bare number, and a map where a vector of forms
  // belongs.
  for (const char* forms :
       {R"([[:db/add "x" :person/nickname "A"]])", R"([[:db.fn/cas 1 :person/age 1 2]])",
        R"([[:db/add "x" :person/age "old"]])", R"([[:db/retract "x" :person/age 1]])", R"([42])",
        R"({:a 1})"}) {
    SCOPED_TRACE(forms);
    EXPECT_FALSE(transactor.transact(edn(forms)).has_value());
  }
  // Only the schema transaction counted; the six refusals used up no number.
  EXPECT_EQ(transactor.basis(), 1u);
}

TEST(TxProcessor, SeedRunsEachTransaction) {
  LiveTransactor transactor;
  // The pieces join into one vector of two transactions, hence basis 2. The second needs the
  // attributes that the first installs.
  ASSERT_TRUE(load_seed(transactor, std::string("[") + kSchemaTx + R"( [{:person/name "Cy"}]])"));
  EXPECT_EQ(transactor.basis(), 2u);
  EXPECT_FALSE(load_seed(transactor, "[[[:db/add 1 :no/such 1]]]").has_value());
  EXPECT_FALSE(load_seed(transactor, "{}").has_value());
}

// The first two items of a subscription from `basis`: for each, its t (a handshake's basis, a
// report's t), or the status code that ended the stream.
std::vector<std::uint64_t> first_items(const LiveTransactor& transactor, std::uint64_t basis) {
  return runtime::block_on(
      [&]() -> asio::awaitable<std::vector<std::uint64_t>> {
        const auto config = peer::single_endpoint_config("http://" + transactor.target(), "db");
        auto opening = peer::open_subscription(config, config.endpoints[0], basis);
        auto opened = co_await std::move(opening);
        std::vector<std::uint64_t> out;
        // If the subscription cannot be opened, the loop is skipped and the result is empty. A
        // refusal by the transactor arrives instead as the error of the first item, and its code
        // becomes the last entry.
        for (int i = 0; i < 2 && opened; ++i) {
          auto next = opened->stream.next();
          auto item = co_await std::move(next);
          if (!item) {
            out.push_back(item.error().code);
            break;
          }
          out.push_back((*item)->has_handshake() ? (*item)->handshake().basis_t()
                                                 : (*item)->tx_report().t());
        }
        co_return out;
      }(),
      std::chrono::seconds(20));
}

TEST(LiveTransactor, GoesOnFromAPublishedDatabase) {
  LiveTransactor source;
  ASSERT_TRUE(source.transact(edn(kSchemaTx)).has_value());
  ASSERT_TRUE(source.transact(edn(R"([{:person/name "Ann"}])")).has_value());
  LiveTransactorOptions options;
  // No schema is given in the options, so the attributes the next transaction uses can come only
  // from this database value.
  options.published = source.db();
  LiveTransactor transactor(std::move(options));
  EXPECT_EQ(transactor.basis(), 2u);
  const auto next = transactor.transact(edn(R"([{:person/name "Bo"}])"));
  ASSERT_TRUE(next.has_value()) << next.error();
  EXPECT_EQ(next->basis_t, 3u);
  // A subscriber holding the published value gets the handshake, then the report after it.
  EXPECT_EQ(first_items(transactor, 2), (std::vector<std::uint64_t>{3, 3}));
  // The reports before it are not kept: an older subscriber is refused (OUT_OF_RANGE).
  EXPECT_EQ(first_items(transactor, 1), (std::vector<std::uint64_t>{11}));
}

}  // namespace
}  // namespace tavoro::testing
