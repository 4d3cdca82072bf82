// Parsing pull patterns: elements left to right, map entries in entry order, sub-patterns depth
// first; the first failure ends parsing.
#include "tavoro/query/pull/pull_pattern.hpp"

#include <string>
#include <utility>

#include "plan/form.hpp"
#include "tavoro/db/idents.hpp"

namespace tavoro::query {

using core::EdnKind;
using core::EdnValue;
using plan::parse_failure;
using plan::Parsed;

namespace {

// A Parse failure whose text is `lead` followed by the EDN text of `value`.
std::unexpected<QueryEngineError> failure_with(std::string_view lead, const EdnValue& value) {
  // The offending form is printed back as EDN, so the message shows what was written and not just
  // that something was wrong.
  return parse_failure(std::string(lead) + core::edn_to_string(value));
}

// The :limit option's value: nil lifts the cap, a non-negative long sets it.
Parsed<PullLimit> parse_limit(const EdnValue& value) {
  if (value.is_nil()) return PullLimit{PullLimit::Kind::Unlimited, 0};
  // Zero passes and gives a cap of 0, which is distinct from the Unlimited that nil gives. A value
  // of -1 or a string falls through to the failure. Testing the sign first keeps the cast to
  // unsigned exact.
  if (value.is(EdnKind::Long) && value.as_long() >= 0) {
    return PullLimit{PullLimit::Kind::AtMost, static_cast<std::uint64_t>(value.as_long())};
  }
  return parse_failure("bad :limit value");
}

// Applies the option pairs after a vector spec's attribute; a later value of an option replaces
// an earlier one. Only the name part of an option keyword counts.
Parsed<void> apply_options(std::span<const EdnValue> options, PullSpec& spec) {
  for (std::size_t i = 0; i < options.size(); i += 2) {
    // Pairs are read left to right, so an odd count is noticed only on reaching the last name. In
    // `:limit -1 :as` the bad limit is reported, not the missing value.
    if (i + 1 == options.size()) return parse_failure("attribute option requires a value");
    const EdnValue& name = options[i];
    const EdnValue& value = options[i + 1];
    // Null for a name that is not a keyword, which skips each branch and ends in the unknown
    // option failure.
    const std::string* option = name.is(EdnKind::Keyword) ? &name.as_keyword().name : nullptr;
    if (option && *option == "as") {
      // Any EDN value may be an alias. It is only stored here; parse_pull_spec turns it into the
      // entry key once all the options are read.
      spec.alias = value;
    } else if (option && *option == "default") {
      spec.default_value = value;
    } else if (option && *option == "limit") {
      auto limit = parse_limit(value);
      if (!limit) return std::unexpected(std::move(limit).error());
      spec.limit = *limit;
    } else {
      return failure_with("unknown attribute option ", name);
    }
  }
  return {};
}

Parsed<PullSpec> spec_for(const db::Db& db, const core::Keyword& keyword, PullNesting nesting) {
  auto target = resolve_pull_attribute(db, keyword);
  if (!target) return std::unexpected(std::move(target).error());
  PullSpec spec;
  spec.target = std::move(*target);
  // The nesting is settled by the caller: empty for a plain element, or what parse_nesting made of
  // a map entry's value.
  spec.nesting = std::move(nesting);
  // The default key is the keyword as written, so a reverse attribute keeps its underscore in the
  // pulled map. It is read from `spec.target`, which must therefore be filled first.
  spec.entry_key = EdnValue::keyword(spec.target.key);
  return spec;
}

// Declared ahead because the parsers call each other in a circle: pattern, element, map element,
// nesting, then pattern again.
Parsed<PullPattern> parse_pattern_at(const db::Db& db, const EdnValue& pattern, std::size_t depth);

// The nesting a map entry's value gives its key's spec.
Parsed<PullNesting> parse_nesting(const db::Db& db, const EdnValue& value, std::size_t depth) {
  PullNesting nesting;
  if (value.is(EdnKind::Long)) {
    // Depth 0 is accepted and stays a Recurse; make_plan later leaves such a spec out of the
    // nesting attributes.
    if (value.as_long() < 0) return parse_failure("bad recursion depth");
    nesting.kind = PullNesting::Kind::Recurse;
    nesting.depth = static_cast<std::uint64_t>(value.as_long());
    return nesting;
  }
  // An ellipsis sets no count: `depth` keeps its default, which tells it apart from a recursion
  // written with a number.
  if (plan::is_ellipsis(value)) {
    nesting.kind = PullNesting::Kind::Recurse;
    return nesting;
  }
  // The depth grows by one for each sub-pattern, and the callee checks it before descending
  // further, which bounds the parser's own recursion.
  auto sub = parse_pattern_at(db, value, depth + 1);
  if (!sub) return std::unexpected(std::move(sub).error());
  nesting.kind = PullNesting::Kind::Subpattern;
  // Held by a shared pointer to const, so copies of the spec share one sub-pattern and a plan can
  // keep it alive.
  nesting.subpattern = std::make_shared<const PullPattern>(std::move(*sub));
  return nesting;
}

Parsed<void> parse_map_element(const db::Db& db, const EdnValue& element, std::size_t depth,
                               PullPattern& out) {
  for (const auto& [key, value] : element.entries()) {
    // The value is parsed before its key. When both are bad, the failure reported is the one in
    // the nested pattern.
    auto nesting = parse_nesting(db, value, depth);
    if (!nesting) return std::unexpected(std::move(nesting).error());
    // The key may be a keyword or a vector with options, so `{[:a :limit 5] [:b]}` gives one spec
    // with both a limit and a sub-pattern.
    auto spec = parse_pull_spec(db, key, std::move(*nesting));
    if (!spec) return std::unexpected(std::move(spec).error());
    out.specs.push_back(std::move(*spec));
  }
  return {};
}

Parsed<void> parse_element(const db::Db& db, const EdnValue& element, std::size_t depth,
                           PullPattern& out) {
  switch (element.kind()) {
    case EdnKind::Keyword: {
      // A bare :db/id sets a flag and is not looked up as an attribute. Inside a vector or as a
      // map key it gets no such treatment and goes through ident lookup.
      if (element.is_keyword("db", "id")) {
        out.include_db_id = true;
        return {};
      }
      auto spec = spec_for(db, element.as_keyword(), PullNesting{});
      if (!spec) return std::unexpected(std::move(spec).error());
      out.specs.push_back(std::move(*spec));
      return {};
    }
    case EdnKind::Vector: {
      auto spec = parse_pull_spec(db, element, PullNesting{});
      if (!spec) return std::unexpected(std::move(spec).error());
      out.specs.push_back(std::move(*spec));
      return {};
    }
    case EdnKind::Map:
      return parse_map_element(db, element, depth, out);
    default:
      break;
  }
  // Symbols have no case in the switch and arrive here by its default. Repeating the star changes
  // nothing, as it only sets a flag.
  if (element.is_symbol("*")) {
    out.wildcard = true;
    return {};
  }
  return failure_with("bad pull spec ", element);
}

Parsed<PullPattern> parse_pattern_at(const db::Db& db, const EdnValue& pattern, std::size_t depth) {
  if (!plan::is_list_or_vector(pattern)) return parse_failure("pull pattern must be a vector");
  // The limit itself is allowed: the top pattern is at depth 0 and one at kMaxPullNesting still
  // parses. The shape is tested first, so a deep value that is no vector gets the shape message.
  if (depth > kMaxPullNesting) return parse_failure("pull pattern nests too deeply");
  PullPattern out;
  for (const EdnValue& element : pattern.items()) {
    auto done = parse_element(db, element, depth, out);
    if (!done) return std::unexpected(std::move(done).error());
  }
  return out;
}

}  // namespace

std::expected<PullTarget, QueryEngineError> resolve_pull_attribute(const db::Db& db,
                                                                   const core::Keyword& keyword) {
  // For :person/_friend the lookup uses :person/friend, while the target keeps :person/_friend as
  // its key. The empty test guards front().
  const bool reverse = !keyword.name.empty() && keyword.name.front() == '_';
  core::Keyword forward = keyword;
  if (reverse) forward.name.erase(0, 1);
  auto id = db::lookup_ident(*db.idents, forward);
  // The error names the forward keyword, without the underscore, since that is the ident that was
  // not found.
  if (!id) return std::unexpected(QueryEngineError::unknown_ident(std::move(forward)));
  using Direction = PullTarget::Direction;
  return PullTarget{reverse ? Direction::Reverse : Direction::Forward, *id, keyword};
}

std::expected<PullSpec, QueryEngineError> parse_pull_spec(const db::Db& db, const EdnValue& element,
                                                          PullNesting nesting) {
  if (element.is(EdnKind::Keyword)) return spec_for(db, element.as_keyword(), std::move(nesting));
  if (!element.is(EdnKind::Vector)) return failure_with("bad attribute spec ", element);
  auto items = element.items();
  // Must come before front() is read below, which needs at least one item.
  if (items.empty()) return parse_failure("empty attribute spec");
  if (!items.front().is(EdnKind::Keyword)) return failure_with("bad attribute spec ", element);
  auto spec = spec_for(db, items.front().as_keyword(), std::move(nesting));
  if (!spec) return spec;
  auto applied = apply_options(items.subspan(1), *spec);
  if (!applied) return std::unexpected(std::move(applied).error());
  // Done after all options are applied, so with two :as options the last one names the entry.
  if (spec->alias) spec->entry_key = *spec->alias;
  return spec;
}

std::expected<PullPattern, QueryEngineError> parse_pull_pattern(const db::Db& db,
                                                                const EdnValue& pattern) {
  return parse_pattern_at(db, pattern, 0);
}

}  // namespace tavoro::query
