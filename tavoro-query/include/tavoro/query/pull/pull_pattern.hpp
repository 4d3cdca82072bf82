// Pull patterns: which attributes of an entity a pull returns and how. A pattern arrives as an
// EDN value ([:person/name {:person/friend [:person/name]} [:person/email :limit 5]]) and is
// parsed afresh, against the database's idents, on every pull.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "tavoro/core/edn.hpp"
#include "tavoro/core/entity_id.hpp"
#include "tavoro/core/keyword.hpp"
#include "tavoro/db/db.hpp"
#include "tavoro/query/query_error.hpp"

namespace tavoro::query {

// How deeply sub-patterns may nest inside one pattern. Parsing and dropping a pattern walk it
// recursively, so deeper patterns are refused ("pull pattern nests too deeply") rather than let
// a caller exhaust the stack.
inline constexpr std::size_t kMaxPullNesting = 128;

// The values a spec takes when the pattern gives no :limit.
inline constexpr std::uint64_t kDefaultPullLimit = 1000;

struct PullTarget {
  enum class Direction : std::uint8_t {
    Forward,  // the attribute's values on the pulled entity
    Reverse,  // the entities whose attribute refers to the pulled entity
  };
  Direction direction = Direction::Forward;
  core::EntityId attribute;
  // As written in the pattern (a reverse key keeps its underscore); the result key unless the
  // spec has an alias.
  core::Keyword key;

  friend bool operator==(const PullTarget&, const PullTarget&) = default;
};

struct PullLimit {
  enum class Kind : std::uint8_t {
    Default,    // no :limit: kDefaultPullLimit values
    Unlimited,  // :limit nil
    AtMost,     // :limit n
  };
  Kind kind = Kind::Default;
  std::uint64_t n = 0;  // AtMost only

  friend bool operator==(const PullLimit&, const PullLimit&) = default;
};

struct PullPattern;

struct PullNesting {
  enum class Kind : std::uint8_t {
    None,        // a plain attribute spec
    Recurse,     // {attr n} or {attr ...}: the holding pattern again, `depth` levels (absent: ...)
    Subpattern,  // {attr [...]}: `subpattern` on each referred entity
  };
  Kind kind = Kind::None;
  std::optional<std::uint64_t> depth;
  // Shared read-only, so that copying a pattern (once per recursion level) copies no sub-pattern.
  std::shared_ptr<const PullPattern> subpattern;
};

struct PullSpec {
  PullTarget target;
  PullLimit limit;
  PullNesting nesting;
  // The :as option, as written (any EDN value).
  std::optional<core::EdnValue> alias;
  // The :default option, as written.
  std::optional<core::EdnValue> default_value;
  // The key this pattern element gives its entry in a pulled map: the alias, else the target's
  // key; made once at parsing, since every pulled entity shows the same key.
  core::EdnValue entry_key;
};

struct PullPattern {
  // In written order; a map element contributes its entries in the map's entry order. A repeated
  // attribute gives one spec per occurrence.
  std::vector<PullSpec> specs;
  // The pattern holds the symbol *.
  bool wildcard = false;
  // The pattern holds :db/id as an element of its own.
  bool include_db_id = false;
};

// `pattern` parsed against `db`'s idents (nothing else of `db` is read). Fails with Parse for a
// malformed pattern or with UnknownIdent for an attribute the idents do not name (the forward
// keyword for a reverse spec); the first failure, in element order and depth first into
// sub-patterns, is returned.
[[nodiscard]] std::expected<PullPattern, QueryEngineError> parse_pull_pattern(
    const db::Db& db, const core::EdnValue& pattern);

// One attribute spec written as a keyword or as a vector with options (:as, :limit, :default),
// given the nesting that a map entry supplies (None otherwise). Fails as parse_pull_pattern does.
[[nodiscard]] std::expected<PullSpec, QueryEngineError> parse_pull_spec(
    const db::Db& db, const core::EdnValue& element, PullNesting nesting);

// The target `keyword` names: Reverse when its name starts with "_" (looking up the keyword
// without it), else Forward. Fails with UnknownIdent carrying the keyword looked up.
[[nodiscard]] std::expected<PullTarget, QueryEngineError> resolve_pull_attribute(
    const db::Db& db, const core::Keyword& keyword);

}  // namespace tavoro::query
