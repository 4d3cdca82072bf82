/*
 * Runs EDN test cases, each against a database of its own, and reports how they ended.
 * query_cases_main reads the files, run_case_text splits a text into cases, and run_query_case
 * builds the database, runs the query or pull and lets judge compare the result. Two kinds of
 * error are kept apart on the way: a malformed case is a plain string and fails the case, while an
 * engine error travels inside CaseResult, because a case may expect it.
 */
#include "query_cases.hpp"

#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <utility>

#include "case_db.hpp"
#include "edn_reader.hpp"
#include "tavoro/db/idents.hpp"
#include "tavoro/query/plan/query_parser.hpp"
#include "tavoro/query/pull/pull.hpp"
#include "tavoro/query/query_input.hpp"
#include "tavoro/query/run_query.hpp"

namespace tavoro::testing {
namespace {

using core::EdnKind;
using core::EdnValue;
using Status = CaseOutcome::Status;
using query::QueryEngineError;

// Finds a key without a namespace, such as :name. Null means the key is absent; a key whose value
// is nil still gives a pointer, which is how :expect nil counts as an expectation.
const EdnValue* get(const EdnValue& map, std::string_view key) {
  return core::edn_map_get(map, EdnValue::keyword(core::make_keyword(std::nullopt, key)));
}

bool is_sequence(const EdnValue& v) {
  return v.is(EdnKind::List) || v.is(EdnKind::Vector);
}

// Pairs every expected member with a distinct actual member that matches it.
template <typename Member, typename Matches>
bool members_match(std::span<const Member> expected, std::span<const Member> actual,
                   Matches matches) {
  // With equal sizes, giving each expected member its own partner leaves no actual member over, so
  // one pass over the expected side is enough.
  if (expected.size() != actual.size()) return false;
  std::vector<bool> used(actual.size(), false);
  for (const Member& want : expected) {
    bool found = false;
    // Expected #{1 2} against [1 1] passes the size check and pairs 1 with the first member, then
    // finds no partner for 2 and fails.
    for (std::size_t i = 0; i < actual.size() && !found; ++i) {
      if (!used[i] && matches(want, actual[i])) used[i] = found = true;
    }
    if (!found) return false;
  }
  return true;
}

// The outcome of running the case's query or pull: a value or the engine's error.
using CaseResult = std::expected<EdnValue, QueryEngineError>;

// The outer error is for a :pull map that cannot be run, the inner one for what the engine
// reports, such as an unknown ident.
std::expected<CaseResult, std::string> run_pull(const db::Db& db, const EdnValue& spec) {
  const EdnValue* pattern = get(spec, "pattern");
  const EdnValue* entity = get(spec, "entity");
  if (pattern == nullptr || entity == nullptr)
    return std::unexpected(":pull needs :pattern and :entity");
  const query::ProtectionView view;
  const auto id = query::resolve_entity_input(&db, view, *entity);
  if (!id) return CaseResult(std::unexpected(id.error()));
  std::uint64_t e = 0;
  // A keyword still has to be turned into an entity. It is taken from the case's own value, which
  // serves both the lookup and the error.
  if (id->is(core::DatomKind::Keyword)) {
    const core::Keyword& ident = entity->as_keyword();
    const auto named = db::lookup_ident(*db.idents, ident);
    if (!named) return CaseResult(std::unexpected(QueryEngineError::unknown_ident(ident)));
    e = named->value;
  } else if (id->is(core::DatomKind::Ref)) {
    // References and plain numbers already name the entity and are not checked for existence here.
    e = id->as_ref().value;
  } else if (id->is(core::DatomKind::Long) && id->as_long() >= 0) {
    // A negative number is kept out of the cast, which would turn -1 into a huge entity id; it
    // ends in the case error below.
    e = static_cast<std::uint64_t>(id->as_long());
  } else {
    return std::unexpected(":pull :entity names no entity");
  }
  return CaseResult(query::pull(db, *pattern, e, view));
}

// Every database binding gets `db`; the other bindings take the case's :inputs in order, and
// inputs left over are passed too (so that a case can give a query too many inputs).
std::vector<query::QueryInput> query_inputs(const query::ParsedQuery& parsed, const db::Db& db,
                                            const EdnValue* inputs) {
  std::vector<query::QueryInput> out;
  // Counts the :inputs used so far, apart from the position in :in, since a database binding uses
  // none. For `:in $ ?x` and [1 2] the result is the database, 1 and then the surplus 2; for [] it
  // is the database alone.
  std::size_t next = 0;
  const std::size_t given = inputs ? inputs->items().size() : 0;
  for (const query::InBinding& binding : parsed.in_bindings) {
    if (std::holds_alternative<query::InBinding::Db>(binding.node)) {
      out.push_back(query::QueryInput::database(db));
    } else if (next < given) {
      out.push_back(query::QueryInput::edn(inputs->items()[next++]));
    }
  }
  for (; next < given; ++next)
    out.push_back(query::QueryInput::edn(inputs->items()[next]));
  return out;
}

std::expected<CaseResult, std::string> run_case_query(const db::Db& db, const EdnValue& test_case,
                                                      const EdnValue& form) {
  // A parse error goes into the inner result, so a case can test for it with :expect-error.
  const auto parsed = query::parse_query(form);
  if (!parsed) return CaseResult(std::unexpected(parsed.error()));
  const EdnValue* inputs = get(test_case, "inputs");
  if (inputs != nullptr && !inputs->is(EdnKind::Vector))
    return std::unexpected(":inputs must be a vector");
  query::QueryOptions options;
  // Without :fuel the default of QueryOptions stays. The sign is checked before the cast to
  // unsigned.
  if (const EdnValue* fuel = get(test_case, "fuel")) {
    if (!fuel->is(EdnKind::Long) || fuel->as_long() < 0)
      return std::unexpected(":fuel must be a count");
    options.fuel = static_cast<std::uint64_t>(fuel->as_long());
  }
  const auto given = query_inputs(*parsed, db, inputs);
  auto output = query::run_query(*parsed, given, std::move(options));
  if (!output) return CaseResult(std::unexpected(output.error()));
  return CaseResult(std::move(output->value));
}

CaseOutcome failed(std::string name, std::string detail) {
  return {std::move(name), Status::Failed, std::move(detail)};
}

// Turns a result into passed or failed. It sees engine results alone: malformed queries of the
// case map have already been reported by run_query_case.
CaseOutcome judge(std::string name, const EdnValue& test_case, const CaseResult& result) {
  const EdnValue* expect = get(test_case, "expect");
  const EdnValue* expect_error = get(test_case, "expect-error");
  // The two sides are equal when both keys are present or both are absent, and either way there is
  // no single expectation to test.
  if ((expect == nullptr) == (expect_error == nullptr))
    return failed(std::move(name), "needs exactly one of :expect and :expect-error");
  if (expect_error != nullptr) {
    if (!expect_error->is(EdnKind::Str))
      return failed(std::move(name), ":expect-error must be a string");
    if (result)
      return failed(std::move(name), "expected error \"" + std::string(expect_error->as_str()) +
                                         "\", got " + core::edn_to_string(*result));
    // The message must be equal in full; a matching part of it is not enough.
    if (result.error().message() != expect_error->as_str())
      return failed(std::move(name), "expected error \"" + std::string(expect_error->as_str()) +
                                         "\", got error \"" + result.error().message() + "\"");
    return {std::move(name), Status::Passed, {}};
  }
  if (!result)
    return failed(std::move(name), "expected " + core::edn_to_string(*expect) + ", got error \"" +
                                       result.error().message() + "\"");
  if (!case_value_matches(*expect, *result))
    return failed(std::move(name), "expected " + core::edn_to_string(*expect) + ", got " +
                                       core::edn_to_string(*result));
  return {std::move(name), Status::Passed, {}};
}

}  // namespace

bool case_value_matches(const EdnValue& expected, const EdnValue& actual) {
  // The kind of the expected value picks the rule, so the comparison is not symmetric: expected
  // #{1 2} accepts [2 1], but an expected vector does not get the any-order rule when the result
  // is a set.
  if (expected.is(EdnKind::Set)) {
    if (!is_sequence(actual) && !actual.is(EdnKind::Set)) return false;
    return members_match(expected.items(), actual.items(), case_value_matches);
  }
  if (expected.is(EdnKind::Map)) {
    if (!actual.is(EdnKind::Map)) return false;
    // An entry matches when key and value both match, each under the same rules, so a set nested
    // in a map value may still be met by a vector.
    return members_match(expected.entries(), actual.entries(),
                         [](const core::EdnEntry& want, const core::EdnEntry& got) {
                           return case_value_matches(want.first, got.first) &&
                                  case_value_matches(want.second, got.second);
                         });
  }
  // Compares element by element with this function instead of edn_eq, so that sets nested in a
  // vector keep their any-order rule. A vector against a list does not enter here and is left to
  // edn_eq.
  if (is_sequence(expected) && actual.kind() == expected.kind()) {
    const auto want = expected.items();
    const auto got = actual.items();
    if (want.size() != got.size()) return false;
    for (std::size_t i = 0; i < want.size(); ++i) {
      if (!case_value_matches(want[i], got[i])) return false;
    }
    return true;
  }
  return core::edn_eq(expected, actual);
}

CaseOutcome run_query_case(const EdnValue& test_case) {
  const EdnValue* name_value = get(test_case, "name");
  // The fallback name serves direct callers; run_case_text turns away a case without a name string
  // before it gets here.
  std::string name =
      name_value && name_value->is(EdnKind::Str) ? std::string(name_value->as_str()) : "<unnamed>";
  // Comes before the database is built, so a skipped case may hold a schema or query that does not
  // work yet. An empty or non-string reason fails the case, so that no skip goes unexplained.
  if (const EdnValue* skip = get(test_case, "skip")) {
    if (!skip->is(EdnKind::Str) || skip->as_str().empty())
      return failed(std::move(name), ":skip needs a reason");
    return {std::move(name), Status::Skipped, std::string(skip->as_str())};
  }
  const auto db = build_case_db(test_case);
  if (!db) return failed(std::move(name), "case error: " + db.error());
  const EdnValue* form = get(test_case, "query");
  const EdnValue* pull_spec = get(test_case, "pull");
  if ((form == nullptr) == (pull_spec == nullptr))
    return failed(std::move(name), "case error: needs exactly one of :query and :pull");
  const auto result = form ? run_case_query(*db, test_case, *form) : run_pull(*db, *pull_spec);
  // This is the outer error, a fault in the case itself. An engine error passes this check and is
  // left to judge.
  if (!result) return failed(std::move(name), "case error: " + result.error());
  return judge(std::move(name), test_case, *result);
}

std::expected<std::vector<CaseOutcome>, std::string> run_case_text(std::string_view text) {
  const auto cases = read_edn(text);
  if (!cases) {
    return std::unexpected("unreadable at offset " + std::to_string(cases.error().offset) + ": " +
                           cases.error().message);
  }
  if (!cases->is(EdnKind::Vector)) return std::unexpected("a case file must be one vector");
  std::set<std::string, std::less<>> names;
  std::vector<CaseOutcome> outcomes;
  for (const EdnValue& test_case : cases->items()) {
    const EdnValue* name = get(test_case, "name");
    // An error from inside the loop discards the outcomes gathered so far, so the caller sees one
    // message for the whole file.
    if (name == nullptr || !name->is(EdnKind::Str))
      return std::unexpected("every case needs a :name string");
    // insert reports false in `second` when the name is already in the set.
    if (!names.insert(std::string(name->as_str())).second)
      return std::unexpected("duplicate case name \"" + std::string(name->as_str()) + "\"");
    outcomes.push_back(run_query_case(test_case));
  }
  return outcomes;
}

int query_cases_main(int argc, char** argv) {
  std::size_t passed = 0, failed_count = 0, skipped = 0;
  for (int i = 1; i < argc; ++i) {
    // Binary mode keeps the bytes as they are, so the offset in a reader error counts bytes of the
    // file.
    std::ifstream file(argv[i], std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    // Catches a file that did not open. An empty file sets the fail bit of `text`, not of `file`,
    // and so still goes to the reader.
    const auto outcomes =
        file ? run_case_text(text.str()) : std::unexpected(std::string("cannot read file"));
    if (!outcomes) {
      std::cout << argv[i] << ": " << outcomes.error() << '\n';
      // A file that yields no outcomes counts as one failure, which makes the exit status 1 even
      // if the other files pass.
      ++failed_count;
      continue;
    }
    for (const CaseOutcome& outcome : *outcomes) {
      if (outcome.status == Status::Passed) ++passed;
      if (outcome.status == Status::Skipped) ++skipped;
      if (outcome.status != Status::Failed) continue;
      ++failed_count;
      std::cout << argv[i] << ": " << outcome.name << ": " << outcome.detail << '\n';
    }
  }
  std::cout << passed << " passed, " << failed_count << " failed";
  if (skipped > 0) std::cout << ", " << skipped << " skipped";
  std::cout << '\n';
  // Skipped cases do not affect the status, and a run without file arguments prints zero counts
  // and returns 0.
  return failed_count == 0 ? 0 : 1;
}

}  // namespace tavoro::testing
