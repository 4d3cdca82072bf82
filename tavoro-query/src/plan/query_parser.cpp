// The query form: normalising the vector form, the four sections, and the variable check.
#include "tavoro/query/plan/query_parser.hpp"

#include <algorithm>

#include "plan/find_spec_parser.hpp"
#include "plan/form.hpp"
#include "plan/variable_list.hpp"
#include "tavoro/core/message.hpp"

namespace tavoro::query {

using core::EdnEntry;
using core::EdnKind;
using core::EdnValue;
using plan::parse_failure;
using plan::Parsed;

namespace {

// Only a keyword without a namespace opens a section: :find does, while :my/find is an ordinary
// element of the current one.
bool is_section_keyword(const EdnValue& value) noexcept {
  return value.is(EdnKind::Keyword) && !value.as_keyword().ns.has_value();
}

// [:find ?e :where [...]] becomes {:find [?e] :where [[...]]}: one entry per section, in key
// order; a stable sort keeps repeated sections in written order so the first one still wins.
Parsed<std::vector<EdnEntry>> vector_sections(std::span<const EdnValue> items) {
  std::vector<EdnEntry> entries;
  std::vector<EdnValue> section;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!is_section_keyword(items[i])) {
      // Also protects entries.back() below: once the first item has opened a section, every later
      // item finds at least one entry.
      if (i == 0) return parse_failure("vector query must start with a keyword");
      section.push_back(items[i]);
      continue;
    }
    // A new keyword closes the section before it. The exchange hands over the gathered values and
    // leaves `section` empty for the next one.
    if (i > 0) entries.back().second = EdnValue::vector(std::exchange(section, {}));
    entries.emplace_back(items[i], EdnValue());
  }
  // No keyword follows the last section, so it is closed here. An empty vector gives no entries
  // and fails later because :find is missing.
  if (!entries.empty()) entries.back().second = EdnValue::vector(std::move(section));
  std::stable_sort(entries.begin(), entries.end(),
                   [](const EdnEntry& a, const EdnEntry& b) { return a.first < b.first; });
  return entries;
}

// Returns the first match, so a repeated section is ignored after its first use. The pointer
// refers into `entries`, and null means the section is absent.
const EdnValue* section(std::span<const EdnEntry> entries, std::string_view name) {
  const auto key = EdnValue::keyword(core::make_keyword(std::nullopt, name));
  for (const auto& entry : entries) {
    if (entry.first == key) return &entry.second;
  }
  return nullptr;
}

// The parsed elements of section `name` (:with, :in, :where), or absent when the query has no
// such section. A value that is neither a list nor a vector fails with ":<name> must be a vector".
template <class T, class F>
Parsed<std::optional<std::vector<T>>> parse_section(std::span<const EdnEntry> entries,
                                                    std::string_view name, F&& parse) {
  const EdnValue* value = section(entries, name);
  // Absent is kept apart from empty because :in depends on it: a missing :in gets a default in
  // parse_sections, while :in [] gives no bindings.
  if (!value) return std::nullopt;
  if (!plan::is_list_or_vector(*value)) {
    return parse_failure(core::render_message(":{} must be a vector", name));
  }
  auto parsed = plan::parse_each(value->items(), std::forward<F>(parse));
  if (!parsed) return std::unexpected(std::move(parsed).error());
  return std::optional(std::move(*parsed));
}

// Fills `query` section by section and stops at the first failure, which can leave it partly
// filled; parse_query then discards it.
std::expected<void, QueryEngineError> parse_sections(std::span<const EdnEntry> entries,
                                                     ParsedQuery& query) {
  const EdnValue* find = section(entries, "find");
  if (!find) return parse_failure("query requires :find");
  if (!plan::is_list_or_vector(*find)) return parse_failure(":find must be a vector");
  auto spec = plan::parse_find_spec(find->items());
  if (!spec) return std::unexpected(std::move(spec).error());
  query.find_spec = std::move(*spec);

  auto with = parse_section<std::string>(entries, "with", parse_variable);
  if (!with) return std::unexpected(std::move(with).error());
  if (*with) query.with_vars = std::move(**with);

  auto in = parse_section<InBinding>(entries, "in", parse_in_binding);
  if (!in) return std::unexpected(std::move(in).error());
  if (*in) {
    query.in_bindings = std::move(**in);
  } else {
    // Without :in the query takes one database named "$", the same name take_source gives a clause
    // that writes no source.
    query.in_bindings.push_back(InBinding{InBinding::Db{"$"}});
  }

  auto where = parse_section<Clause>(entries, "where", parse_clause);
  if (!where) return std::unexpected(std::move(where).error());
  if (*where) query.where_clauses = std::move(**where);
  return {};
}

}  // namespace

std::expected<ParsedQuery, QueryEngineError> parse_query(const EdnValue& query) {
  // Owns the entries built from the vector form. It is declared at function level because
  // `entries` views it until parsing ends; for a map, `entries` views the query itself and this
  // stays empty.
  std::vector<EdnEntry> sorted;
  std::span<const EdnEntry> entries;
  if (query.is(EdnKind::Map)) {
    entries = query.entries();
  } else if (query.is(EdnKind::Vector)) {
    auto sections = vector_sections(query.items());
    if (!sections) return std::unexpected(std::move(sections).error());
    sorted = std::move(*sections);
    entries = sorted;
  } else {
    return parse_failure("query must be a map or vector");
  }
  ParsedQuery parsed;
  if (auto ok = parse_sections(entries, parsed); !ok) return std::unexpected(ok.error());
  // Runs after all sections are parsed, since it compares :find and :with against the variables of
  // :in and :where.
  if (auto ok = assemble_query(parsed); !ok) return std::unexpected(ok.error());
  return parsed;
}

// Only checks and changes nothing. A variable in :find or :with must occur in an :in binding or a
// :where clause: with :find ?y, :in ?x and :where [?e :a ?x], the known names are ?x and ?e, so ?y
// is reported as unbound.
std::expected<void, QueryEngineError> assemble_query(const ParsedQuery& query) {
  plan::VariableList known;
  for (const auto& binding : query.in_bindings)
    known.add_all(in_binding_variables(binding));
  for (const auto& clause : query.where_clauses)
    known.add_all(clause_variables(clause));
  for (const auto& element : find_elements(query.find_spec)) {
    if (!known.contains(element.variable())) {
      return std::unexpected(QueryEngineError::unbound_variable(element.variable()));
    }
  }
  for (const auto& var : query.with_vars) {
    if (!known.contains(var)) return std::unexpected(QueryEngineError::unbound_variable(var));
  }
  // Comes last, so a query with both an unbound variable and disagreeing or branches reports the
  // variable.
  for (const auto& clause : query.where_clauses) {
    if (auto checked = check_or_branches(clause); !checked) return checked;
  }
  return {};
}

}  // namespace tavoro::query
