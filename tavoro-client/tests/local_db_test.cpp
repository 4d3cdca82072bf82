#include "tavoro/client/local_db.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "local_fixture.hpp"
#include "tavoro/core/schema_payload.hpp"
#include "tavoro/db/idents.hpp"
#include "tavoro/runtime/task.hpp"

namespace tavoro::client {
namespace {

constexpr std::string_view kSchema =
    R"([{:db/ident :person/name :db/valueType :db.type/string
         :db/cardinality :db.cardinality/one :db/unique :db.unique/identity}
        {:db/ident :person/score :db/valueType :db.type/double
         :db/cardinality :db.cardinality/one :db/index true}
        {:db/ident :node/next :db/valueType :db.type/ref :db/cardinality :db.cardinality/many}])";

constexpr std::string_view kPeople =
    R"([{:db/id "ann" :person/name "Ann" :person/score 2.0}
        {:db/id "bo" :person/name "Bo" :person/score 3.0}
        {:db/id "cy" :person/name "Cy" :person/score 4.0}])";

class LocalDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture.transact(kSchema);
    people = fixture.transact(kPeople);
    fixture.start();
    target = run(fixture.client->db()).value();
  }

  const LocalDb& local() const { return static_cast<const LocalDb&>(*target.backend); }
  // One query through the task, which builds the connection's protection state.
  static void read_once(const DbTarget& db) {
    ASSERT_TRUE(run(db.backend->query(ViewSelector::current(), edn("[:find ?x . :in $ ?x]"),
                                      {edn("1")}, std::nullopt))
                    .has_value());
  }
  std::uint64_t id_of(const std::string& tempid) const { return people.at(tempid).value; }
  std::uint64_t ident(std::string_view text) const {
    return db::lookup_ident(*local().snapshot().idents, core::parse_keyword(text))->value;
  }

  LocalFixture fixture;
  std::map<std::string, core::EntityId> people;
  DbTarget target;
};

std::string error_text(const ClientError& error) {
  return display_client_error(error);
}

std::vector<core::EdnValue> edn_values(const std::vector<std::string_view>& texts) {
  std::vector<core::EdnValue> values;
  for (auto text : texts)
    values.push_back(edn(text));
  return values;
}

TEST_F(LocalDbTest, ResolveEntityTakesEveryDesignatorAndNamesEachFault) {
  struct Case {
    std::string_view designator;
    std::variant<std::uint64_t, std::string> expected;
  };
  const db::Db& db = local().snapshot();
  const Case cases[] = {
      {"0", std::uint64_t{0}},
      {"123456789", std::uint64_t{123456789}},
      {"-1", "negative entity id"},
      {"#eid -5", "negative entity id"},
      {"#eid 7", std::uint64_t{7}},
      {R"(#eid "7")", "#eid requires a long"},
      {"#other 1", "bad entity position #other 1"},
      {"nil", "bad entity position nil"},
      {"1.5", "bad entity position 1.5"},
      {":person/name", ident("person/name")},
      {":no/such", "unknown ident :no/such"},
      {R"([:person/name "Ann"])", id_of("ann")},
      {"[:person/score 3]", id_of("bo")},  // the long is looked up as the equal double
      {R"([:person/name "Zed"])", R"(lookup ref [:person/name "Zed"] did not resolve)"},
      {R"([5 "Ann"])", "unknown lookup attribute"},
      {R"([:no/such "Ann"])", "unknown lookup attribute"},
      {R"([:person/name "Ann" 1])", "lookup ref requires [attr value]"},
      {"[:person/name]", "lookup ref requires [attr value]"},
      {"[:person/name nil]", "bad lookup value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.designator);
    auto resolved = resolve_entity(db, edn(c.designator));
    if (const auto* id = std::get_if<std::uint64_t>(&c.expected)) {
      ASSERT_TRUE(resolved.has_value()) << error_text(resolved.error());
      EXPECT_EQ(*resolved, *id);
    } else {
      ASSERT_FALSE(resolved.has_value());
      EXPECT_EQ(resolved.error().kind(), ClientError::Kind::Decode);
      EXPECT_EQ(error_text(resolved.error()), std::get<std::string>(c.expected));
    }
  }
}

TEST_F(LocalDbTest, QueryBindsOneDatabaseAndTheArgumentsInOrder) {
  struct Case {
    std::string_view query;
    std::vector<std::string_view> args;
    std::string expected;  // the result in EDN, or the error's text
    bool fails = false;
  };
  const Case cases[] = {
      {"[:find ?x . :in $ ?x]", {"1", "2"}, "1"},
      {"[:find ?x . :in ?x $]", {"5"}, "5"},
      {"[:find ?x . :in $ ?x]", {}, "query needs more arguments", true},
      {"[:find ?x . :in $a $b ?x]",
       {"1", "2", "3"},
       "the local fluent API binds a single database source",
       true},
      {R"([:find ?s . :where [?e :person/name "Bo"] [?e :person/score ?s]])", {}, "3.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto args = edn_values(c.args);
    auto result = run(target.backend->query(ViewSelector::current(), edn(c.query), std::move(args),
                                            std::nullopt));
    if (c.fails) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind(), ClientError::Kind::Query);
      EXPECT_NE(error_text(result.error()).find(c.expected), std::string::npos)
          << error_text(result.error());
    } else {
      ASSERT_TRUE(result.has_value()) << error_text(result.error());
      EXPECT_EQ(fmt::format("{}", result->value), c.expected);
    }
  }
  // Every case above failed before the protection state or ran on the empty one; a query that
  // does not parse never builds it.
  LocalFixture fresh;
  fresh.start();
  auto fresh_db = run(fresh.client->db()).value();
  auto bad =
      run(fresh_db.backend->query(ViewSelector::current(), edn("[:find]"), {}, std::nullopt));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), ClientError::Kind::Query);
  EXPECT_FALSE(fresh.peer->shared()->protection_cell.get().has_value());
}

// The engine's outcome, result or error, goes to `finish` on the pool thread that ran the engine,
// before the task completes (with nothing); what fails before the engine starts is returned.
TEST_F(LocalDbTest, QueryFinishingHandsTheEnginesOutcomeOverOnThePool) {
  struct Case {
    std::string_view query;
    std::optional<std::uint64_t> fuel;
    std::string expected;  // the result in EDN, or the error's text
    bool handed_over = true;
  };
  const Case cases[] = {
      {R"([:find ?s . :where [?e :person/name "Bo"] [?e :person/score ?s]])", std::nullopt, "3.0"},
      {"[:find ?e :where [?e :person/name]]", 1, "query fuel exhausted"},
      {"[:find]", std::nullopt, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    std::optional<std::expected<QueryResult, ClientError>> seen;
    std::thread::id seen_on;
    int calls = 0;
    auto finish = [&](std::expected<QueryResult, ClientError> outcome) {
      ++calls;
      seen.emplace(std::move(outcome));
      seen_on = std::this_thread::get_id();
    };
    auto result = run(
        target.backend->query_finishing(ViewSelector::current(), edn(c.query), {}, c.fuel, finish));
    if (!c.handed_over) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind(), ClientError::Kind::Query);
      EXPECT_EQ(calls, 0);
      continue;
    }
    ASSERT_TRUE(result.has_value()) << error_text(result.error());
    EXPECT_FALSE(result->has_value());
    ASSERT_EQ(calls, 1);
    EXPECT_NE(seen_on, std::this_thread::get_id());
    if (seen->has_value()) {
      EXPECT_EQ(fmt::format("{}", (*seen)->value), c.expected);
    } else {
      EXPECT_EQ(error_text(seen->error()), c.expected);
    }
  }
}

// What start_query hands to `finish`: the outcome and the thread it came on. One per query.
struct Started {
  std::promise<std::pair<std::expected<QueryResult, ClientError>, std::thread::id>> handed;
  int made = 0;

  std::move_only_function<QueryFinish()> maker() {
    return [this]() -> QueryFinish {
      ++made;
      return [this](std::expected<QueryResult, ClientError> outcome) {
        handed.set_value({std::move(outcome), std::this_thread::get_id()});
      };
    };
  }
  // The outcome's EDN or error text, once handed over.
  std::string outcome_text() {
    auto future = handed.get_future();
    EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto [outcome, thread] = future.get();
    EXPECT_NE(thread, std::this_thread::get_id());
    return outcome ? fmt::format("{}", outcome->value) : error_text(outcome.error());
  }
};

// start_query takes a query only when it can run it at once: the protection state built, the
// query parsed and bound. Otherwise nothing is taken and no finish is made, so that the task can
// report what failed; taken, the outcome goes to the finish on a pool thread.
TEST_F(LocalDbTest, StartQueryTakesOnlyWhatCanRunAtOnce) {
  const auto start = [](const DbTarget& db, core::EdnValue& query,
                        std::vector<core::EdnValue>& args, std::optional<std::uint64_t> fuel,
                        Started& started) {
    auto make = started.maker();
    return db.backend->start_query(ViewSelector::current(), query, args, fuel, make,
                                   std::make_shared<std::atomic<bool>>(false));
  };
  {
    LocalFixture fresh;
    fresh.start();
    auto fresh_db = run(fresh.client->db()).value();
    auto query = edn("[:find ?x . :in $ ?x]");
    std::vector<core::EdnValue> args{edn("1")};
    Started started;
    EXPECT_FALSE(start(fresh_db, query, args, std::nullopt, started));
    EXPECT_EQ(fmt::format("{}", query), "[:find ?x . :in $ ?x]");
    ASSERT_EQ(args.size(), 1u);
    EXPECT_EQ(started.made, 0);
  }
  read_once(target);

  struct Case {
    std::string_view query;
    std::vector<std::string_view> args;
    std::optional<std::uint64_t> fuel;
    std::string expected;  // the outcome's EDN or error text; empty: not taken
  };
  const Case cases[] = {
      {"[:find]", {}, std::nullopt, ""},
      {"[:find ?x . :in $ ?x]", {}, std::nullopt, ""},
      {"[:find ?x . :in $a $b ?x]", {"1", "2", "3"}, std::nullopt, ""},
      {"[:find ?x . :in ?x $]", {"5", "6"}, std::nullopt, "5"},
      {R"([:find ?s . :where [?e :person/name "Bo"] [?e :person/score ?s]])",
       {},
       std::nullopt,
       "3.0"},
      {"[:find ?e :where [?e :person/name]]", {}, 1, "query fuel exhausted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto query = edn(c.query);
    auto args = edn_values(c.args);
    Started started;
    const bool taken = start(target, query, args, c.fuel, started);
    if (c.expected.empty()) {
      EXPECT_FALSE(taken);
      EXPECT_EQ(started.made, 0);
      EXPECT_EQ(fmt::format("{}", query), fmt::format("{}", edn(c.query)));
      ASSERT_EQ(args.size(), c.args.size());
      for (std::size_t i = 0; i < args.size(); ++i)
        EXPECT_EQ(fmt::format("{}", args[i]), c.args[i]);
      continue;
    }
    ASSERT_TRUE(taken);
    EXPECT_EQ(started.made, 1);
    EXPECT_EQ(started.outcome_text(), c.expected);
  }
}

TEST_F(LocalDbTest, DatomsReadComponentsByTheirRoleInTheIndex) {
  auto rows = [&](core::IndexKind index, std::vector<std::string_view> components,
                  std::uint64_t limit = 0) {
    std::vector<core::EdnValue> values;
    for (auto c : components)
      values.push_back(edn(c));
    return run(target.backend->datoms(ViewSelector::current(), index, std::move(values), limit));
  };
  auto avet = rows(core::IndexKind::Avet, {":person/score", "3"});
  ASSERT_TRUE(avet.has_value());
  ASSERT_EQ(avet->size(), 1u);
  EXPECT_EQ((*avet)[0].e, id_of("bo"));
  EXPECT_EQ(fmt::format("{}", (*avet)[0].v), "3.0");
  auto vaet = rows(core::IndexKind::Vaet, {"3", ":person/score"});
  ASSERT_TRUE(vaet.has_value());
  EXPECT_TRUE(vaet->empty());

  auto all = rows(core::IndexKind::Aevt, {":person/name"});
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 3u);
  auto two = rows(core::IndexKind::Aevt, {":person/name"}, 2);
  ASSERT_TRUE(two.has_value());
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].e, (*all)[0].e);
  EXPECT_EQ((*two)[1].e, (*all)[1].e);

  // Leading entity and attribute components bound the scan on both sides: neighbours in the
  // index (Ann before Bo, Cy after) stay out, and each row carries its entry's fields.
  struct Range {
    core::IndexKind index;
    std::vector<std::string_view> components;
    std::vector<std::string> expected;  // "attribute value" per row, all of Bo
  };
  const Range ranges[] = {
      {core::IndexKind::Eavt,
       {R"([:person/name "Bo"])"},
       {":person/name \"Bo\"", ":person/score 3.0"}},
      {core::IndexKind::Eavt, {R"([:person/name "Bo"])", ":person/score"}, {":person/score 3.0"}},
      {core::IndexKind::Aevt, {":person/name", R"([:person/name "Bo"])"}, {":person/name \"Bo\""}},
  };
  for (const auto& r : ranges) {
    SCOPED_TRACE(r.expected.front());
    auto found = rows(r.index, r.components);
    ASSERT_TRUE(found.has_value());
    std::vector<std::string> seen;
    for (const auto& row : *found) {
      EXPECT_EQ(row.e, id_of("bo"));
      EXPECT_TRUE(row.added);
      EXPECT_EQ(row.tx, found->front().tx);
      EXPECT_NE(row.tx, 0u);
      seen.push_back(fmt::format("{} {}",
                                 row.a == ident("person/name")    ? ":person/name"
                                 : row.a == ident("person/score") ? ":person/score"
                                                                  : "?",
                                 row.v));
    }
    EXPECT_EQ(seen, r.expected);
  }

  struct Failure {
    core::IndexKind index;
    std::vector<std::string_view> components;
    std::string text;
  };
  const Failure failures[] = {
      {core::IndexKind::Eavt, {":no/such"}, "unknown ident :no/such"},
      {core::IndexKind::Aevt, {":no/such"}, "unknown attribute :no/such"},
      {core::IndexKind::Eavt, {"1", "10", "nil"}, "bad value nil"},
      {core::IndexKind::Eavt, {"1", "10", "1", "1"}, "at most three components"},
      {core::IndexKind::Aevt, {"-3"}, "negative entity id"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.text);
    auto failed = rows(f.index, f.components);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), ClientError::Kind::Decode);
    EXPECT_EQ(error_text(failed.error()), f.text);
  }
}

TEST_F(LocalDbTest, StatsReportTheSnapshotsBasisUnderEveryView) {
  const std::uint64_t basis = local().snapshot().basis_t;
  ASSERT_EQ(basis, 2u);
  const ViewSelector views[] = {ViewSelector::current(),        ViewSelector::as_of(1),
                                ViewSelector::since(1),         ViewSelector::history(),
                                ViewSelector::as_of_instant(0), ViewSelector::since_instant(0)};
  for (const auto& view : views) {
    auto stats = run(target.backend->stats(view));
    ASSERT_TRUE(stats.has_value());
    EXPECT_EQ(stats->basis_t, basis);
  }
  auto current = run(target.backend->stats(ViewSelector::current())).value();
  auto before = run(target.backend->stats(ViewSelector::as_of(1))).value();
  EXPECT_LT(before.datom_count, current.datom_count);
}

TEST_F(LocalDbTest, PullResolvesItsEntityFirst) {
  auto pulled = run(target.backend->pull(ViewSelector::current(), edn("[:person/name]"),
                                         edn(R"([:person/name "Cy"])")));
  ASSERT_TRUE(pulled.has_value());
  EXPECT_EQ(fmt::format("{}", *pulled), R"({:person/name "Cy"})");
  auto bad = run(target.backend->pull(ViewSelector::current(), edn("[*]"), edn("-1")));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(error_text(bad.error()), "negative entity id");
}

// A query whose rules walk every path of a dense cyclic graph does not end in any useful time;
// with no fuel limit only cancelling its task stops it, and the task then ends.
TEST_F(LocalDbTest, CancellingAQueryTaskStopsTheEngine) {
  std::string forms = "[";
  for (int i = 0; i < 24; ++i)
    for (int j = 1; j <= 3; ++j)
      forms += fmt::format(R"([:db/add "n{}" :node/next "n{}"])", i, (i + j) % 24);
  forms += "]";
  fixture.transact(forms);
  auto synced = run(fixture.client->sync()).value();
  auto task = runtime::spawn([](DbTarget db) -> asio::awaitable<void> {
    auto query = edn(R"([:find (count ?b) . :in $ % :where [?a :node/next _] (reach ?a ?b)])");
    auto rules = edn(R"([[(reach ?a ?b) [?a :node/next ?b]]
                         [(reach ?a ?b) [?a :node/next ?c] (reach ?c ?b)]])");
    std::vector<core::EdnValue> args;
    args.push_back(std::move(rules));
    auto running =
        db.backend->query(ViewSelector::current(), std::move(query), std::move(args), std::nullopt);
    auto result = co_await std::move(running);
    (void)result;
  }(synced));
  // The protection state is built just before the engine starts.
  while (!fixture.peer->shared()->protection_cell.get().has_value() && !task.finished())
    std::this_thread::yield();
  task.abort();
  run(task.join());
  EXPECT_TRUE(task.finished());
}

// A query started without a task runs under its flag: raised, the engine stops at its next step
// with the fuel error that a cancelled run ends with, and that outcome still reaches the finish.
TEST_F(LocalDbTest, AStartedQueryStopsOnceItsFlagIsRaised) {
  read_once(target);
  auto query = edn("[:find ?e :where [?e :person/name]]");
  std::vector<core::EdnValue> args;
  Started started;
  auto make = started.maker();
  auto cancel = std::make_shared<std::atomic<bool>>(true);
  ASSERT_TRUE(target.backend->start_query(ViewSelector::current(), query, args, std::nullopt, make,
                                          cancel));
  EXPECT_EQ(started.outcome_text(), "query fuel exhausted");
}

// `db` with one more entity that refers to `count` new entities through :node/next: that many
// more datoms in every index.
db::Db with_fan_out(const db::Db& db, std::uint64_t root, std::uint64_t next, std::uint64_t count) {
  const core::EntityId tx = core::EntityId::tx_entity(db.basis_t + 1);
  std::vector<core::Datom> datoms;
  datoms.reserve(count);
  for (std::uint64_t i = 1; i <= count; ++i)
    datoms.push_back({core::EntityId{root}, core::EntityId{next},
                      core::DatomValue::ref(core::EntityId{root + i}), tx, true});
  return db::apply_tx_report(db, db.basis_t + 1, 1'700'000'000'000, datoms);
}

// A read with no limit over a million datoms keeps its pool thread until its walk ends, unless
// cancelling the awaiting task stops the walk. The task is aborted while the walk runs: it then
// ends with the cancellation's error rather than the read's result, so the thread came back
// before the walk was done (the task resumes only once the job has returned).
TEST_F(LocalDbTest, CancellingADatomsOrPullTaskStopsItsWalk) {
  constexpr std::uint64_t kFanOut = 1'000'000;
  const std::uint64_t root = (core::EntityId::kUserPartition << core::EntityId::kPartitionShift) |
                             (core::EntityId::kSequenceMask / 2);
  const db::Db big = with_fan_out(local().snapshot(), root, ident("node/next"), kFanOut);
  using Read = std::function<ClientTask<std::size_t>(std::shared_ptr<const DbBackend>)>;
  const std::pair<std::string_view, Read> reads[] = {
      {"datoms",
       [](auto backend) -> ClientTask<std::size_t> {
         auto running = backend->datoms(ViewSelector::current(), core::IndexKind::Eavt, {}, 0);
         auto rows = co_await std::move(running);
         if (!rows) co_return std::unexpected(std::move(rows.error()));
         co_return rows->size();
       }},
      {"pull", [root](auto backend) -> ClientTask<std::size_t> {
         auto pattern = edn("[{[:node/next :limit nil] [:db/id]}]");
         auto entity = core::EdnValue::long_value(static_cast<std::int64_t>(root));
         auto running = backend->pull(ViewSelector::current(), std::move(pattern), entity);
         auto pulled = co_await std::move(running);
         if (!pulled) co_return std::unexpected(std::move(pulled.error()));
         co_return 1;
       }}};
  // Build the indexes and the pull's lookups now, not in the jobs below.
  {
    LocalFixture warm;
    warm.start();
    auto backend = new_local_db(big, warm.peer);
    ASSERT_EQ(run(backend->datoms(ViewSelector::current(), core::IndexKind::Eavt, {}, 1))->size(),
              1u);
    ASSERT_TRUE(run(backend->pull(ViewSelector::current(), edn("[{:node/next [:db/id]}]"),
                                  core::EdnValue::long_value(static_cast<std::int64_t>(root))))
                    .has_value());
  }
  for (const auto& [name, read] : reads) {
    SCOPED_TRACE(name);
    bool decided = false;
    // An abort that lands before the job starts (while the task still waits for the protection
    // state) drops the call there and shows nothing; so does a walk that ended before the abort
    // came. Each such attempt is tried again.
    for (int attempt = 0; attempt < 5 && !decided; ++attempt) {
      // A peer of its own each time: its protection state is built just before the job starts.
      LocalFixture fresh;
      fresh.start();
      auto backend = new_local_db(big, fresh.peer);
      auto outcome = std::make_shared<std::optional<std::expected<std::size_t, ClientError>>>();
      auto task = runtime::spawn([](Read call, auto db, auto out) -> asio::awaitable<void> {
        auto running = call(std::move(db));
        out->emplace(co_await std::move(running));
      }(read, backend, outcome));
      while (!fresh.peer->shared()->protection_cell.get().has_value() && !task.finished())
        std::this_thread::yield();
      if (task.finished()) continue;
      task.abort();
      run(task.join());
      if (!outcome->has_value()) continue;
      decided = true;
      const auto& ended = outcome->value();
      if (ended.has_value())
        ADD_FAILURE() << "the walk ran to its end";
      else
        EXPECT_EQ(display_client_error(ended.error()), "query fuel exhausted");
    }
    EXPECT_TRUE(decided);
  }
}

// One entity with a protected attribute (200, the first in EAVT order) and two plain ones; the
// class's policy for readers without its key decides what a scan of the entity sees.
testing::LiveTransactorOptions protected_schema(core::MissingKeyPolicy policy) {
  testing::LiveTransactorOptions options;
  core::DecodedAttributes& schema = options.schema;
  const std::pair<std::uint64_t, std::string_view> attributes[] = {
      {200, "secret/code"}, {201, "plain/a"}, {202, "plain/b"}};
  for (const auto& [id, name] : attributes) {
    core::Attribute attribute;
    attribute.id = core::EntityId{id};
    schema.attrs[attribute.id] = attribute;
    db::ident_insert(schema.idents, core::parse_keyword(name), core::EntityId{id});
  }
  core::ProtectionClass cls;
  cls.id = core::EntityId{300};
  cls.key_id = "k";
  cls.on_missing_key = policy;
  schema.classes[cls.id] = cls;
  schema.timelines.by_attribute[core::EntityId{200}] = {{0, cls.id}};
  options.schema_version = 2;
  return options;
}

TEST(LocalDbProtection, ScansSkipHiddenValuesAndStopAtRefusedOnes) {
  const std::string forms = R"([{:db/id "e" :secret/code "s" :plain/a "a" :plain/b "b"}])";
  {
    LocalFixture fixture(protected_schema(core::MissingKeyPolicy::Hide));
    const auto e = fixture.transact(forms).at("e").value;
    fixture.start();
    auto target = run(fixture.client->db()).value();
    std::vector<core::EdnValue> components{
        core::EdnValue::long_value(static_cast<std::int64_t>(e))};
    auto rows =
        run(target.backend->datoms(ViewSelector::current(), core::IndexKind::Eavt, components, 2));
    ASSERT_TRUE(rows.has_value()) << display_client_error(rows.error());
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].a, 201u);
    EXPECT_EQ((*rows)[1].a, 202u);
  }
  {
    LocalFixture fixture(protected_schema(core::MissingKeyPolicy::Error));
    const auto e = fixture.transact(forms).at("e").value;
    fixture.start();
    auto target = run(fixture.client->db()).value();
    std::vector<core::EdnValue> components{
        core::EdnValue::long_value(static_cast<std::int64_t>(e))};
    auto rows =
        run(target.backend->datoms(ViewSelector::current(), core::IndexKind::Eavt, components, 0));
    ASSERT_FALSE(rows.has_value());
    EXPECT_EQ(rows.error().kind(), ClientError::Kind::Query);
    EXPECT_EQ(display_client_error(rows.error()),
              "protection class 300 is not readable without its key");
  }
}

}  // namespace
}  // namespace tavoro::client
