/*
 * Runs call clauses over small sets of rows and compares the rows that come out: predicates,
 * functions, and the special forms missing?, get-else and ground. Most tables give the clause, the
 * input rows and the outcome as text, which ClauseRun executes against a database; an error takes
 * the place of the rows. A call first yields a CallResult, which is then fitted to the clause's
 * binding form, and that second step has a table of its own. Another test fixes who is asked for a
 * function, the builtins first and an extension after them.
 */
#include "tavoro/query/exec/call_clause.hpp"

#include <gtest/gtest.h>

#include "clause_fixture.hpp"
#include "typed_values.hpp"

namespace tavoro::query {
namespace {

using testing::ClauseRun;
using testing::L;
using testing::People;

// "[{}]" is one row without bindings, which a clause can still extend, while "[]" is no row at
// all. An empty expected text means that no row came out.
struct ClauseCase {
  const char* clause;
  const char* rows;
  const char* expected;
};

void run_cases(const db::Db& db, std::span<const ClauseCase> cases) {
  for (const auto& c : cases) {
    ClauseRun run(db, c.clause, c.rows);
    EXPECT_EQ(run.result, c.expected) << c.clause << " " << c.rows;
    // These clauses must leave both counters untouched, also when missing? or get-else looks up an
    // entity's values and when the clause ends in an error.
    EXPECT_EQ(run.context.datoms_visited, 0u) << c.clause;
    EXPECT_EQ(run.context.fuel_left, kUnlimitedFuel) << c.clause;
  }
}

// A clause without a binding form is a filter and needs a truth value. That is judged by what the
// call returns and not by its name: identity serves as a predicate for a Bool and is refused for
// 1. Variables are resolved as rows are processed, so an unbound ?nowhere is an error with one row
// and goes unnoticed with none.
TEST(CallClauseTest, PredicatesAndFunctions) {
  const People people;
  const ClauseCase cases[] = {
      {"[(> ?x 5)]", "[{?x 3} {?x 7} {?x 9}]", "{?x 7} {?x 9}"},
      {"[(+ ?x 1)]", "[{?x 3}]", "type error: + is not a predicate"},
      {"[(identity ?b)]", "[{?b true} {?b false}]", "{?b true}"},
      {"[(identity ?b)]", "[{?b 1}]", "type error: identity is not a predicate"},
      {"[(> ?x ?nowhere)]", "[{?x 3}]", "unbound variable ?nowhere"},
      {"[(> ?x ?nowhere)]", "[]", ""},
      {"[(no-such ?x)]", "[{?x 3}]", "unsupported: unknown function or predicate no-such"},
      {"[(str ?a ?b) ?s]", "[{?a \"x\" ?b 1}]", R"({?a "x" ?b 1 ?s "x1"})"},
      {"[(str ?a) [?s ...]]", "[{?a \"x\"}]",
       R"(type error: binding form does not fit result Scalar(Str("x")))"},
      {"[(< ?a 2) [?s]]", "[{?a 1}]",
       "type error: binding form does not fit result Scalar(Bool(true))"},
      // A test binds as a boolean; the row is kept either way.
      {"[(< ?a 2) ?b]", "[{?a 1} {?a 3}]", "{?a 1 ?b true} {?a 3 ?b false}"},
      // A value that disagrees with the row's own binding adds no row.
      {"[(inc ?a) ?a]", "[{?a 1}]", ""},
      // The special names are special only in their own clause kind.
      {"[(missing? ?a)]", "[{?a 1}]",
       "arity error: missing? takes a source, entity, and attribute"},
      {"[(ground 1)]", "[{?a 1}]", "unsupported: unknown function or predicate ground"},
  };
  run_cases(people.db, cases);
}

// Feeds made-up results straight to bind_call_result. The row already has ?a as 1, so a form that
// names ?a filters instead of binding: [?a ...] over 1, 2, 3 leaves the row for 1 alone.
TEST(CallClauseTest, BindCallResultTable) {
  const VariableTable table({"?a", "?b", "?x"});
  Row row(table.size());
  row.set(*table.find("?a"), L(1));
  const auto three = CallResult::coll({L(1), L(2), L(3)});
  // The tuples cover both ways of being dropped: (3) has the wrong length for a pair, and (5, 6)
  // and (2, 9) disagree with ?a. For [[?x ?b]] only the length counts, so three of the four
  // remain.
  const auto rel = CallResult::rel({{L(1), L(2)}, {L(3)}, {L(5), L(6)}, {L(2), L(9)}});
  const struct {
    const char* binding;
    CallResult result;
    // A result of the wrong shape is an error, while one of the right shape but the wrong length
    // adds nothing: three values do not fit [?x ?b], and no row results. [_ ...] binds nothing, so
    // three values leave the row once and an empty collection drops it.
    const char* expected;
  } cases[] = {
      {"?x", CallResult::test(false), "{?a 1 ?x false}"},
      {"?x", CallResult::scalar(L(4)), "{?a 1 ?x 4}"},
      {"[?x ...]", three, "{?a 1 ?x 1} {?a 1 ?x 2} {?a 1 ?x 3}"},
      {"[?a ...]", three, "{?a 1}"},
      {"[_ ...]", three, "{?a 1}"},
      {"[_ ...]", CallResult::coll({}), ""},
      {"[?x ?b]", three, ""},
      {"[?x _ ?b]", three, "{?a 1 ?b 3 ?x 1}"},
      // Tuples of another length add nothing; tuples disagreeing with ?a neither.
      {"[[?a ?b]]", rel, "{?a 1 ?b 2}"},
      {"[[?x ?b]]", rel, "{?a 1 ?b 2 ?x 1} {?a 1 ?b 6 ?x 5} {?a 1 ?b 9 ?x 2}"},
      {"?x", three,
       "type error: binding form does not fit result Coll([Long(1), Long(2), Long(3)])"},
      {"[?x ?b]", CallResult::scalar(L(4)),
       "type error: binding form does not fit result Scalar(Long(4))"},
      {"[?x ...]", rel,
       "type error: binding form does not fit result Rel([[Long(1), Long(2)], "
       "[Long(3)], [Long(5), Long(6)], [Long(2), Long(9)]])"},
      {"[[?x]]", three,
       "type error: binding form does not fit result Coll([Long(1), Long(2), "
       "Long(3)])"},
      {"?nowhere", CallResult::scalar(L(4)), "unbound variable ?nowhere"},
  };
  const db::Db db = db::empty_db(db::Schema{});
  for (const auto& c : cases) {
    std::vector<Row> out;
    const auto binding = parse_binding_form(tavoro::testing::edn(c.binding));
    // The form is dereferenced below, so a text that does not parse must end the test here.
    ASSERT_TRUE(binding) << c.binding;
    const auto bound = bind_call_result(table, row, *binding, c.result, out);
    // bind_call_result appends to out and returns just success or failure, while show_rows wants
    // rows or an error in one value, so the two are joined here.
    const std::expected<std::vector<Row>, QueryEngineError> rows =
        bound ? std::expected<std::vector<Row>, QueryEngineError>(std::move(out))
              : std::unexpected(bound.error());
    EXPECT_EQ(testing::show_rows(db, table, rows), c.expected) << c.binding;
  }
}

// Answers my-fn with the count of its arguments and claims + as well, which it must never be
// asked about.
class CountingExtension : public FunctionExtension {
 public:
  // An empty optional means that the name is not known here, and the caller then reports an
  // unknown function. An error inside the optional means that the name is known and the call
  // failed, and its message is passed on as it is.
  std::optional<std::expected<CallResult, QueryEngineError>> call(
      std::string_view name, std::span<const core::DatomValue> args) override {
    // Recorded before the name is looked at, so declined names are listed too.
    asked.emplace_back(name);
    if (name == "my-fn" || name == "+")
      return CallResult::scalar(L(static_cast<std::int64_t>(args.size())));
    if (name == "my-fail") return std::unexpected(QueryEngineError::type("extension says no"));
    return std::nullopt;
  }
  std::vector<std::string> asked;
};

TEST(CallClauseTest, DispatchGoesToBuiltinsThenExtension) {
  ExecContext context = new_exec_context({}, {}, VariableTable{});
  // The test keeps its own pointer to the concrete type so that it can read asked after the calls.
  const auto extension = std::make_shared<CountingExtension>();
  context.function_extension = extension;
  const std::vector<core::DatomValue> args = {L(2), L(3)};
  // The builtin adds 2 and 3; the extension would have answered 2, the number of arguments.
  EXPECT_EQ(*call_function(context, "+", args), CallResult::scalar(L(5)));
  EXPECT_EQ(*call_function(context, "my-fn", args), CallResult::scalar(L(2)));
  EXPECT_EQ(call_function(context, "my-fail", args).error().message(),
            "type error: extension says no");
  EXPECT_EQ(call_function(context, "other", args).error().message(),
            "unsupported: unknown function or predicate other");
  // + is absent, which shows that the extension was not asked and then overruled. other is present
  // although it was declined.
  EXPECT_EQ(extension->asked, (std::vector<std::string>{"my-fn", "my-fail", "other"}));
}

// Both forms may leave out the source, which then is $. A default written as a constant is
// coerced, so 0 for :person/score becomes 0.0 and 7 for :person/friend a ref, but the same 0 taken
// from ?d stays a long. Mistakes in the clause itself, such as a wrong count or an unknown
// attribute or source, show even with no rows, while a bad entity or default needs a row that
// reaches it.
TEST(SpecialFormsTest, MissingAndGetElse) {
  const People people;
  const ClauseCase cases[] = {
      // missing? keeps entities without a visible value, and arguments that name no entity.
      {"[(missing? $ ?e :person/email)]", "[{?e 1001} {?e 1003} {?e \"x\"} {?e -1}]",
       R"({?e 1003} {?e "x"} {?e -1})"},
      {"[(missing? ?e :person/email)]", "[{?e 1001} {?e 1003}]", "{?e 1003}"},
      {"[(missing? $ [:person/email \"a@x\"] :person/nick)]", "[{}]", ""},
      {"[(missing? $ ?e #eid 202)]", "[{?e 1003} {?e 1004}]", "{?e 1004}"},
      {"[(missing? $ _ :person/email)]", "[{}]", "query parse error: entity argument cannot be _"},
      {"[(missing? $ ?e :person/email)]", "[{}]", "unbound variable ?e"},
      // Argument checks run before any row.
      {"[(missing? $ ?e)]", "[]", "arity error: missing? takes a source, entity, and attribute"},
      {"[(missing? $ ?e ?attr)]", "[]", "type error: attribute argument must be a constant"},
      {"[(missing? $ ?e \"x\")]", "[]", "type error: bad attribute argument \"x\""},
      {"[(missing? $ ?e -1)]", "[]", "type error: bad attribute argument -1"},
      {"[(missing? $ ?e :no/such)]", "[]", "unknown ident :no/such"},
      {"[(missing? $nope ?e :person/email)]", "[]", "unknown database source $nope"},
      // get-else: the first visible value, else the default coerced to the attribute's type.
      {"[(get-else $ ?e :person/age 0) ?age]", "[{?e 1001} {?e 1004}]",
       "{?age 30 ?e 1001} {?age 0 ?e 1004}"},
      {"[(get-else $ ?e :person/score 0) ?s]", "[{?e 1003}]", "{?e 1003 ?s 0.0}"},
      {"[(get-else $ ?e :person/score ?d) ?s]", "[{?e 1003 ?d 0}]", "{?d 0 ?e 1003 ?s 0}"},
      {"[(get-else $ ?e :person/friend 7) ?f]", "[{?e 1}]", "{?e 1 ?f r7}"},
      {"[(get-else ?e :person/name \"?\") [?n ...]]", "[{?e 1002}]",
       R"(type error: binding form does not fit result Scalar(Str("Bob")))"},
      // The default is looked at only for rows that need it.
      {"[(get-else $ ?e :person/age _) ?age]", "[{?e 1001}]", "{?age 30 ?e 1001}"},
      {"[(get-else $ ?e :person/age _) ?age]", "[{?e 1001} {?e 5}]",
       "query parse error: get-else default cannot be _"},
      {"[(get-else $ ?e :person/age ?d) ?age]", "[{?e 5}]", "unbound variable ?d"},
      {"[(get-else $ ?e :person/age [1]) ?age]", "[{?e 1001}]", "{?age 30 ?e 1001}"},
      {"[(get-else $ ?e :person/age [1]) ?age]", "[{?e 5}]",
       "type error: bad get-else default [1]"},
      {"[(get-else $ ?e :person/age 1 2) ?age]", "[]",
       "arity error: get-else takes a source, entity, attribute, and default"},
      {"[(get-else $missing ?e :person/age 1) ?v]", "[]", "unknown database source $missing"},
  };
  run_cases(people.db, cases);
}

// Entity 1001 has an email in the table above, where missing? drops it. With that attribute hidden
// it must look like an entity that has none, so missing? keeps it and get-else falls back to "-".
TEST(SpecialFormsTest, HiddenValuesCountAsMissing) {
  const People people;
  const SourceMap sources{{"$", &people.db}};
  const auto hidden =
      std::make_shared<const std::set<core::EntityId>>(std::set<core::EntityId>{testing::kEmail});
  ClauseRun missing(people.db, "[(missing? $ ?e :person/email)]", "[{?e 1001}]", &sources,
                    kUnlimitedFuel, hidden);
  EXPECT_EQ(missing.result, "{?e 1001}");
  ClauseRun get_else(people.db, "[(get-else $ ?e :person/email \"-\") ?m]", "[{?e 1001}]", &sources,
                     kUnlimitedFuel, hidden);
  EXPECT_EQ(get_else.result, R"({?e 1001 ?m "-"})");
  // A lookup ref through a hidden attribute names no entity: the row is kept.
  ClauseRun lookup(people.db, "[(missing? $ [:person/email \"a@x\"] :person/name)]", "[{}]",
                   &sources, kUnlimitedFuel, hidden);
  // One row without bindings, the input row kept, and not an empty outcome.
  EXPECT_EQ(lookup.result, "{}");
}

// The binding form decides how the constant is read: [1 2] fits [?a ?b], but it cannot be grounded
// for ?x, and [[?a]] needs elements that are tuples themselves. A variable, a second argument or a
// nil constant is refused even with no rows to process.
TEST(SpecialFormsTest, Ground) {
  const People people;
  const ClauseCase cases[] = {
      {"[(ground [1 2]) [?a ?b]]", "[{}]", "{?a 1 ?b 2}"},
      {"[(ground [1 2]) ?x]", "[{}]", "type error: cannot ground [1 2]"},
      {"[(ground [[1 2] [3 4]]) [[?a ?b]]]", "[{}]", "{?a 1 ?b 2} {?a 3 ?b 4}"},
      {"[(ground (1 2 3)) [?x ...]]", "[{?y 0}]", "{?x 1 ?y 0} {?x 2 ?y 0} {?x 3 ?y 0}"},
      {"[(ground []) [_ ...]]", "[{?y 0}]", ""},
      {"[(ground :k/one) ?x]", "[{} {?y 1}]", "{?x :k/one} {?x :k/one ?y 1}"},
      {"[(ground [1 nil]) [?a ?b]]", "[{}]", "type error: cannot ground nil"},
      {"[(ground 1) [?a ?b]]", "[{}]", "type error: cannot ground 1"},
      {"[(ground [1 2]) [[?a]]]", "[{}]", "type error: ground relation requires tuples"},
      {"[(ground ?y) ?x]", "[]", "arity error: ground takes one constant"},
      {"[(ground 1 2) ?x]", "[]", "arity error: ground takes one constant"},
      {"[(ground nil) ?x]", "[]", "type error: cannot ground nil"},
  };
  run_cases(people.db, cases);
  // ground takes its value from the clause, yet it still needs the source $ to exist, and this is
  // checked with no rows as well.
  const SourceMap none;
  EXPECT_EQ(ClauseRun(people.db, "[(ground 1) ?x]", "[]", &none).result,
            "unknown database source $");
}

}  // namespace
}  // namespace tavoro::query
