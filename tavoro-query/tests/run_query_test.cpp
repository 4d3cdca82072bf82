// The driver's contract beyond what case files can express: inputs of the wrong kind, the
// reader's view of lookup refs, the options handed to evaluation, and the visited count.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "clause_fixture.hpp"
#include "edn_reader.hpp"
#include "tavoro/query/plan/query_parser.hpp"
#include "tavoro/query/projection.hpp"
#include "tavoro/query/run_query.hpp"

namespace tavoro::query {
namespace {

using tavoro::testing::edn;
using testing::People;

// The result's EDN text, or the error's message.
std::string run(std::string_view query_text, std::span<const QueryInput> inputs,
                QueryOptions options = {}, std::uint64_t* visited = nullptr) {
  const auto parsed = parse_query(edn(query_text));
  if (!parsed) return parsed.error().message();
  const auto output = run_query(*parsed, inputs, std::move(options));
  if (!output) return output.error().message();
  if (visited != nullptr) *visited = output->datoms_visited;
  return core::edn_to_string(output->value);
}

TEST(RunQuery, InputsOfTheWrongKindDoNotFit) {
  const People people;
  const QueryInput two_dbs[] = {QueryInput::database(people.db), QueryInput::database(people.db)};
  const std::string scalar_db = run("[:find ?x :in $ ?x]", two_dbs);
  EXPECT_TRUE(scalar_db.starts_with(
      "type error: input does not fit :in specification Scalar(\"?x\"): Db(Db { basis_t: 2"))
      << scalar_db;
  const QueryInput edn_for_db[] = {QueryInput::edn(edn("5"))};
  EXPECT_EQ(run("[:find ?x :in $ :where [(ground 1) ?x]]", edn_for_db),
            "type error: input does not fit :in specification Db(\"$\"): Edn(Long(5))");
  EXPECT_EQ(run("[:find ?x :where [(ground 1) ?x]]", {}),
            "arity error: query takes 1 inputs, got 0");
}

TEST(RunQuery, LookupRefsRespectTheReadersView) {
  const People people;
  const QueryInput inputs[] = {QueryInput::database(people.db),
                               QueryInput::edn(edn("[:person/email \"a@x\"]"))};
  EXPECT_EQ(run("[:find ?x :in $ ?x]", inputs), "[[1001]]");
  QueryOptions hidden;
  using HiddenSet = std::remove_cvref_t<decltype(*hidden.protection_view.hidden)>;
  hidden.protection_view.hidden =
      std::make_shared<const HiddenSet>(HiddenSet{HiddenSet::value_type{testing::kEmail.value}});
  EXPECT_EQ(run("[:find ?x :in $ ?x]", inputs, std::move(hidden)),
            "type error: lookup ref [:person/email \"a@x\"] names an attribute this reader "
            "cannot see");
}

// Doubles every long it is given under the name twice; declines every other name.
class Twice : public FunctionExtension {
 public:
  std::optional<std::expected<CallResult, QueryEngineError>> call(
      std::string_view name, std::span<const core::DatomValue> args) override {
    if (name != "twice") return std::nullopt;
    return CallResult::scalar(core::DatomValue::long_value(args[0].as_long() * 2));
  }
};

TEST(RunQuery, OptionsReachTheEvaluation) {
  const People people;
  const QueryInput db_only[] = {QueryInput::database(people.db)};
  std::uint64_t visited = 0;
  EXPECT_EQ(run("[:find ?n :where [_ :person/name ?n]]", db_only, {}, &visited),
            "[[\"Alice\"] [\"Bob\"] [\"Carol\"]]");
  EXPECT_EQ(visited, 3u);
  QueryOptions options;
  options.function_extension = std::make_shared<Twice>();
  options.fuel = 3;
  EXPECT_EQ(
      run("[:find ?d :where [1001 :person/age ?a] [(twice ?a) ?d]]", db_only, std::move(options)),
      "[[60]]");
}

TEST(ProjectResult, RowsReadOnlyAtTheProjectedVariables) {
  const People people;
  const auto query = parse_query(edn("[:find ?x :in $ [?x ...]]"));
  ASSERT_TRUE(query);
  const VariableTable table({"?x", "?y"});
  Row first(2), second(2);
  first.set(0, core::DatomValue::long_value(1));
  second.set(0, core::DatomValue::long_value(1));
  second.set(1, core::DatomValue::long_value(2));
  const Row rows[] = {first, second};
  const auto value = project_result(*query, rows, table, &people.db, {});
  ASSERT_TRUE(value);
  EXPECT_EQ(core::edn_to_string(*value), "[[1]]");
}

TEST(ProjectResult, SealedSetMembersThatRenderAlikeAreOne) {
  const People people;
  const auto query = parse_query(edn("[:find (distinct ?x) . :in $ [?x ...]]"));
  ASSERT_TRUE(query);
  const VariableTable table({"?x"});
  std::vector<Row> rows;
  for (const char* body : {"first", "second"}) {
    Row row(1);
    row.set(0, core::DatomValue::sealed(core::Sealed{core::EntityId{500}, 1, core::ValueType::Str,
                                                     core::SharedBytes(std::string_view(body))}));
    rows.push_back(std::move(row));
  }
  const auto value = project_result(*query, rows, table, &people.db, {});
  ASSERT_TRUE(value);
  ASSERT_TRUE(value->is(core::EdnKind::Set));
  EXPECT_EQ(value->items().size(), 1u) << core::edn_to_string(*value);
}

// Aggregates kept straight from the scans read each pattern in its own source: here the ages
// before Bob's birthday.
TEST(RunQuery, GroupedJoinsReadEachPatternInItsSource) {
  const People people;
  const db::Db before = db::as_of(people.db, 1);
  const QueryInput inputs[] = {QueryInput::database(people.db), QueryInput::database(before)};
  std::uint64_t visited = 0;
  EXPECT_EQ(run("[:find ?n (max ?a) (count ?e) :in $ $2"
                " :where [?e :person/name ?n] [$2 ?e :person/age ?a]]",
                inputs, {}, &visited),
            "[[\"Alice\" 30 1] [\"Bob\" 25 1] [\"Carol\" 25 1]]");
  // Three names, and one age for each.
  EXPECT_EQ(visited, 6u);
}

// A grouped join over many leaves: each entity's run of the second pattern, one to three ages
// long (and one of 150), ends inside a leaf, at its end or past it, and the matches reach the
// groups in batches.
// Every run is read whole and charged once, and one unit less fuel fails.
TEST(RunQuery, GroupedJoinsAcrossLeaves) {
  const People people;
  std::vector<core::Datom> datoms;
  // Alice's nick and age are the fixture's: per nick, the count and the greatest age.
  std::map<std::string, std::pair<int, std::int64_t>> groups{{"al", {1, 30}}};
  std::uint64_t datom_count = 2;
  for (int i = 0; i < 700; ++i) {
    const core::EntityId e{5000 + static_cast<std::uint64_t>(i)};
    const std::string nick = "n" + std::to_string(i % 7);
    datoms.push_back(People::add(e, testing::kNick, core::DatomValue::str(nick), 3));
    ++datom_count;
    // One run, longer than a leaf, also goes past what the sink is handed at once.
    const int ages = i == 350 ? 150 : 1 + (i * 5) % 3;
    for (int k = 0; k < ages; ++k) {
      const std::int64_t age = i == 350 ? 100 + k : (i * 37 + k * 11) % 90;
      datoms.push_back(People::add(e, testing::kAge, core::DatomValue::long_value(age), 3));
      ++datom_count;
      auto& [count, oldest] = groups[nick];
      oldest = count == 0 ? age : std::max(oldest, age);
      ++count;
    }
  }
  const db::Db db = db::apply_datoms(people.db, 3, datoms);
  std::string expected;
  for (const auto& [nick, group] : groups) {
    expected += (expected.empty() ? "[[\"" : " [\"") + nick + "\" " + std::to_string(group.first) +
                " " + std::to_string(group.second) + "]";
  }
  expected += "]";
  const QueryInput inputs[] = {QueryInput::database(db)};
  const char* query =
      "[:find ?n (count ?a) (max ?a) :with ?e :where [?e :person/nick ?n] [?e :person/age ?a]]";
  std::uint64_t visited = 0;
  EXPECT_EQ(run(query, inputs, {}, &visited), expected);
  EXPECT_EQ(visited, datom_count);
  QueryOptions exact;
  exact.fuel = datom_count;
  EXPECT_EQ(run(query, inputs, std::move(exact)), expected);
  QueryOptions short_one;
  short_one.fuel = datom_count - 1;
  EXPECT_EQ(run(query, inputs, std::move(short_one)), "query fuel exhausted");
}

}  // namespace
}  // namespace tavoro::query
