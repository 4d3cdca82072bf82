// Data patterns: [$src e a v tx added] evaluated against the rows of the clause loop by walking
// the one index range its fixed positions select.
//
// This is where a query reads most of its datoms and, with the rule fixpoint, the only place that
// spends fuel: one unit per datom reached inside a range, whether the datom then matches, is
// rejected or is hidden from the reader.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "tavoro/core/datom_value.hpp"
#include "tavoro/core/edn.hpp"
#include "tavoro/core/entity_id.hpp"
#include "tavoro/db/db.hpp"
#include "tavoro/db/index_entry.hpp"
#include "tavoro/query/exec/exec_context.hpp"
#include "tavoro/query/exec/protection_view.hpp"
#include "tavoro/query/exec/row.hpp"
#include "tavoro/query/plan/clause.hpp"
#include "tavoro/query/plan/term.hpp"
#include "tavoro/query/query_error.hpp"

namespace tavoro::query {

// The positions of a pattern, in datom order.
enum class PatternPosition : std::uint8_t { E = 0, A = 1, V = 2, Tx = 3, Added = 4 };

// What one position of a pattern means for one row.
struct ResolvedTerm {
  // The position is fixed to this value.
  struct Bound {
    core::DatomValue value;
  };
  // The position is free: with a variable, the datom's component is bound to it; without (the
  // blank _), the component is ignored.
  struct Unbound {
    std::optional<VarId> var;
  };
  // The position names something no datom holds: the row yields nothing.
  struct NoMatch {};

  std::variant<Bound, Unbound, NoMatch> node;
};

// The rows extended by every datom of the pattern's source that agrees with them: for each input
// row in order, its matches in index key order, each a copy of the row with the pattern's free
// variables bound to the datom's components (e and a and tx as refs, v as the reader sees it,
// added as a bool).
//
// Takes the rows over. Fails with UnknownSource (the source name) when the context binds no such
// source, checked before any row, so also for an empty list; with UnknownIdent when the attribute
// position, or the attribute of a lookup ref in the e, v or tx position, names no ident; with
// FuelExhausted when a datom is reached with no fuel left or the run is cancelled; with
// ProtectionUnreadable or Type when presenting a value fails; with UnboundVariable when the
// pattern names a variable the run's table lacks. The first failure ends the scan.
//
// Spends one unit of fuel and counts one visited datom per datom reached inside a row's range;
// a row with a position that can match nothing reads no index and spends nothing.
[[nodiscard]] std::expected<std::vector<Row>, QueryEngineError> scan_data_pattern(
    ExecContext& context, const Clause::DataPattern& pattern, std::vector<Row> rows);

// A variable a match binds: the component at `position` of its datom, or with two patterns
// joined, of the datom of the first (`first`) or the second.
struct MatchBind {
  VarId var = 0;
  PatternPosition position = PatternPosition::V;
  bool first = false;
};

// A match of two patterns scanned one after the other: a datom of each.
struct JoinedMatch {
  const db::IndexEntry* first = nullptr;
  const db::IndexEntry* last = nullptr;
};

// Takes the matches of a scan in place of the rows they would make: each match is an input row
// extended by one datom, as scan_data_pattern would extend it, or by one datom of each of two
// patterns scanned one after the other.
class MatchSink {
 public:
  virtual ~MatchSink() = default;
  // Before any datom is read: the input rows, and each variable a match binds (none of which the
  // rows bind). False declines the scan.
  [[nodiscard]] virtual bool begin(std::span<const Row> rows, std::span<const MatchBind> binds) = 0;
  // The match of the input row `row` with the datoms `first` and `last` (the same datom when one
  // pattern is scanned), in the order the scans would make their rows. False declines the rest
  // of the scan.
  [[nodiscard]] virtual bool take(std::size_t row, const db::IndexEntry& first,
                                  const db::IndexEntry& last) = 0;
  // take of each of `matches` of the input row `row` in turn, up to the first it declines.
  [[nodiscard]] virtual bool take_all(std::size_t row, std::span<const JoinedMatch> matches) {
    for (const JoinedMatch& match : matches) {
      if (!take(row, *match.first, *match.last)) return false;
    }
    return true;
  }
  // The matches taken since the last begin are all of them: their rows will not be made. A scan
  // may begin and give up (the sink declined, or the scan found it cannot go on) any number of
  // times before; a new begin forgets what the last one took.
  virtual void finish() = 0;
};

// Patterns scanned many times in one run (the bodies of rules), each planned on its first scan
// and kept with its plan. Belongs to one context; the patterns must outlive it.
class PlannedScans {
 public:
  PlannedScans();
  ~PlannedScans();
  PlannedScans(const PlannedScans&) = delete;
  PlannedScans& operator=(const PlannedScans&) = delete;

  // scan_data_pattern, with the plan made once per pattern.
  [[nodiscard]] std::expected<std::vector<Row>, QueryEngineError> scan(
      ExecContext& context, const Clause::DataPattern& pattern, std::vector<Row> rows);
  // scan of the one row `row`, its rows appended to `out` (which may hold rows already). On
  // failure `out` may hold some of them.
  [[nodiscard]] std::expected<void, QueryEngineError> scan_one(ExecContext& context,
                                                               const Clause::DataPattern& pattern,
                                                               Row row, std::vector<Row>& out);

  // True when `second` reads for `row` the very range `first` reads for it: both planned among
  // the last two patterns planned, over one source, the positions `row` fixes fixed alike (the
  // same constants, or the same variables bound) and the others free in both. Where a scan of
  // the one reaches no datom, a scan of the other then reaches none and yields nothing.
  [[nodiscard]] bool reads_same_range(const Clause::DataPattern& first,
                                      const Clause::DataPattern& second, const Row& row) const;

  // The matches scan() would turn into rows handed to `sink` instead, the rows left as they are;
  // charged and failing as scan() does up to where it ends. True when the sink took every match;
  // false when the sink declined, the rows are empty or the pattern can match nothing, or the
  // datoms must be presented first. On false the fuel and the count of visited datoms are put
  // back as they were, for the caller to scan the rows again. REQUIRES: every row binds the same
  // variables.
  [[nodiscard]] std::expected<bool, QueryEngineError> scan_matches(
      ExecContext& context, const Clause::DataPattern& pattern, std::span<const Row> rows,
      MatchSink& sink);

  // The matches of `second` over the rows scan(first) would make from `rows`, handed to `sink`
  // as scan_matches does, without those rows: each datom of the first pattern's matches is
  // followed by the datoms of the second's range for it, charged in that order, which spends
  // the same fuel as the two scans. Fails as scan(first) does; false, as scan_matches, also
  // when the second pattern fails to plan or is not read by the entity the first binds from its
  // e position, in ascending order. REQUIRES: the rows bind alike; the two scans' rows would
  // be kept distinct and in the order they are made.
  [[nodiscard]] std::expected<bool, QueryEngineError> scan_joined(ExecContext& context,
                                                                  const Clause::DataPattern& first,
                                                                  const Clause::DataPattern& second,
                                                                  std::span<const Row> rows,
                                                                  MatchSink& sink);

 private:
  struct Plans;
  std::unique_ptr<Plans> plans_;
};

// The component of a datom at `position` as a scan binds it: e, a and tx as refs, v as stored,
// added as a bool.
[[nodiscard]] core::DatomValue match_component(const db::IndexEntry& entry,
                                               PatternPosition position);

// What `term` at `position` means for `row` in `db`. For the v position, `attribute` (the id the
// a position gave, if any) names the attribute whose value type a bound or constant value is
// coerced to when the schema holds it. Fails as the constant resolutions of scan_data_pattern,
// and with UnboundVariable for a variable the run's table lacks.
[[nodiscard]] std::expected<ResolvedTerm, QueryEngineError> resolve_pattern_term(
    const ExecContext& context, const db::Db& db, const Row& row, const Term& term,
    PatternPosition position, std::optional<core::EntityId> attribute);

// The entity a constant names, or absent when it names none: a long or an #eid/#tx value gives
// its id (when not negative); a keyword its ident; a lookup ref [attribute value] the entity
// holding the value (absent when the reader may not see the attribute). Every other constant
// names nothing. Fails with UnknownIdent when a lookup ref's attribute names no ident. Reads no
// fuel.
[[nodiscard]] std::expected<std::optional<core::EntityId>, QueryEngineError>
resolve_entity_constant(const db::Db& db, const ProtectionView& view,
                        const core::EdnValue& constant);

}  // namespace tavoro::query
