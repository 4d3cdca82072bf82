#include "tavoro/query/exec/pattern_scan.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <limits>
#include <ranges>
#include <string>
#include <unordered_map>
#include <utility>

#include "exec/entity_ids.hpp"
#include "exec/entity_runs.hpp"
#include "tavoro/core/index_key.hpp"
#include "tavoro/db/db_indexes.hpp"
#include "tavoro/db/index_access.hpp"
#include "tavoro/query/exec/call_args.hpp"
#include "tavoro/query/exec/value_presentation.hpp"
#include "tavoro/query/query_values.hpp"

namespace tavoro::query {

using core::DatomKind;
using core::DatomValue;
using core::EdnKind;
using core::EdnValue;
using core::EntityId;
using core::IndexKind;

namespace {

constexpr std::size_t kPositions = 5;

ResolvedTerm bound(DatomValue value) {
  return {ResolvedTerm::Bound{std::move(value)}};
}
ResolvedTerm bound_ref(EntityId id) {
  return bound(DatomValue::ref(id));
}
// Built in place: moving a variant whose active member is not its first makes g++ 12 warn
// falsely about the first member's fields under some optimisation settings.
std::expected<ResolvedTerm, QueryEngineError> unbound(std::optional<VarId> var) {
  std::expected<ResolvedTerm, QueryEngineError> out(std::in_place);
  out->node.emplace<ResolvedTerm::Unbound>(ResolvedTerm::Unbound{var});
  return out;
}
ResolvedTerm no_match() {
  return {ResolvedTerm::NoMatch{}};
}

const DatomValue* bound_value(const ResolvedTerm& term) noexcept {
  const auto* b = std::get_if<ResolvedTerm::Bound>(&term.node);
  return b != nullptr ? &b->value : nullptr;
}

// The id a resolved e or a position fixes.
std::optional<EntityId> fixed_id(const ResolvedTerm& term) noexcept {
  const DatomValue* value = bound_value(term);
  return value != nullptr ? entity_id_of(*value) : std::nullopt;
}

// The v value coerced to the value type of the attribute when the schema holds it.
DatomValue coerce_for_attribute(const db::Db& db, std::optional<EntityId> attribute,
                                DatomValue value) {
  if (!attribute) return value;
  const auto it = db.schema.attrs.find(*attribute);
  if (it == db.schema.attrs.end()) return value;
  return coerce_value(value, it->second.value_type);
}

std::expected<ResolvedTerm, QueryEngineError> entity_term(const db::Db& db,
                                                          const ProtectionView& view,
                                                          const EdnValue& c) {
  auto id = resolve_entity_constant(db, view, c);
  if (!id) return std::unexpected(std::move(id.error()));
  return *id ? bound_ref(**id) : no_match();
}

// A constant's meaning at its position, before the v coercion (which depends on the row when
// the attribute is a variable).
std::expected<ResolvedTerm, QueryEngineError> resolve_constant(const db::Db& db,
                                                               const ProtectionView& view,
                                                               const EdnValue& c,
                                                               PatternPosition position) {
  switch (position) {
    case PatternPosition::A:
      if (const auto n = attribute_number(c)) return bound_ref(*n);
      if (c.is(EdnKind::Keyword)) {
        if (const auto id = ident_of(db, c.as_keyword())) return bound_ref(*id);
        return std::unexpected(QueryEngineError::unknown_ident(c.as_keyword()));
      }
      return no_match();
    case PatternPosition::V:
      if (auto value = edn_to_value(&db, c)) return bound(std::move(*value));
      return entity_term(db, view, c);
    case PatternPosition::Added:
      return c.is(EdnKind::Bool) ? bound(DatomValue::boolean(c.as_bool())) : no_match();
    case PatternPosition::E:
    case PatternPosition::Tx:
      break;
  }
  return entity_term(db, view, c);
}

std::expected<ResolvedTerm, QueryEngineError> resolve_variable(const VariableTable& table,
                                                               const Row& row,
                                                               const std::string& name) {
  const auto id = table.find(name);
  if (!id) return std::unexpected(QueryEngineError::unbound_variable(name));
  if (const DatomValue* value = row.get(*id)) return bound(*value);
  return unbound(*id);
}

// How one position of the pattern is resolved for every row of a scan: a constant's meaning is
// worked out once, a variable's id is looked up once.
struct PositionPlan {
  ResolvedTerm constant{ResolvedTerm::Unbound{}};  // for constants and blanks
  std::optional<VarId> var;                        // for variables
};

struct IndexChoice {
  IndexKind kind = IndexKind::Eavt;
  std::optional<EntityId> e;
  std::optional<EntityId> a;
  std::optional<DatomValue> v;
};

// `a_avet`, when given, tells whether `a` is AVET-indexed, as the schema would.
IndexChoice choose_index(const db::Db& db, std::optional<EntityId> e, std::optional<EntityId> a,
                         const DatomValue* v, const bool* a_avet = nullptr) {
  if (e) {
    if (!a) return {IndexKind::Eavt, e, {}, {}};
    if (v == nullptr) return {IndexKind::Eavt, e, a, {}};
    return {IndexKind::Eavt, e, a, *v};
  }
  const bool v_ref = v != nullptr && v->is(DatomKind::Ref);
  if (a) {
    if (v != nullptr && (a_avet != nullptr ? *a_avet : db::is_avet_indexed(db.schema, *a)))
      return {IndexKind::Avet, {}, a, *v};
    if (v_ref) return {IndexKind::Vaet, {}, a, *v};
    return {IndexKind::Aevt, {}, a, {}};
  }
  if (v_ref) return {IndexKind::Vaet, {}, {}, *v};
  return {IndexKind::Eavt, {}, {}, {}};
}

// One fixed position of a row: v is unified with `value`; e, a and tx must equal `number` as ids
// and added as 0 or 1, and never can when the value spells no such number.
struct FixedCheck {
  std::size_t position = 0;
  const DatomValue* value = nullptr;
  std::uint64_t number = 0;
  bool possible = true;
};

// What each datom must satisfy: fixed values to unify with, and free variables that repeat an
// earlier position of the pattern (their components must unify with each other).
struct Checks {
  std::array<FixedCheck, kPositions> fixed{};
  std::array<std::pair<std::size_t, VarId>, kPositions> binds{};
  std::array<std::pair<std::size_t, std::size_t>, kPositions> repeats{};
  std::size_t fixed_count = 0;
  std::size_t bind_count = 0;
  std::size_t repeat_count = 0;
};

// Sorts (entity, row) pairs by entity, pairs of one entity keeping their order: a least
// significant digit radix sort on the entities' offsets from the smallest, as they mostly lie
// within a few million of each other.
void sort_by_entity(std::vector<std::pair<std::uint64_t, std::uint32_t>>& keyed) {
  using Keyed = std::pair<std::uint64_t, std::uint32_t>;
  if (keyed.empty()) return;
  const auto [lo, hi] = std::ranges::minmax(keyed | std::views::keys);
  const int width = std::bit_width(hi - lo);
  constexpr int kMaxDigit = 11;
  const int passes = (width + kMaxDigit - 1) / kMaxDigit;
  if (keyed.size() < 64 || passes > 3) {
    std::ranges::stable_sort(keyed, {}, &Keyed::first);
    return;
  }
  const int digit = (width + passes - 1) / passes;
  const std::uint64_t mask = (std::uint64_t{1} << digit) - 1;
  std::vector<Keyed> scratch(keyed.size());
  std::vector<std::uint32_t> counts(std::size_t{1} << digit);
  for (int pass = 0; pass < passes; ++pass) {
    const int shift = pass * digit;
    std::ranges::fill(counts, 0);
    for (const Keyed& k : keyed)
      ++counts[((k.first - lo) >> shift) & mask];
    std::uint32_t sum = 0;
    for (std::uint32_t& c : counts)
      sum += std::exchange(c, sum);
    for (const Keyed& k : keyed)
      scratch[counts[((k.first - lo) >> shift) & mask]++] = k;
    keyed.swap(scratch);
  }
}

}  // namespace

DatomValue match_component(const db::IndexEntry& entry, PatternPosition position) {
  switch (position) {
    case PatternPosition::V:
      return entry.value();
    case PatternPosition::Added:
      return DatomValue::boolean(entry.added());
    case PatternPosition::E:
      return DatomValue::ref(entry.e());
    case PatternPosition::A:
      return DatomValue::ref(entry.a());
    case PatternPosition::Tx:
      break;
  }
  return DatomValue::ref(entry.tx());
}

namespace {

// The entries of the range a row of a planned pattern read last, kept for the next row of any
// planned pattern that reads the very same range: the definitions of a recursive rule tend to
// open with one pattern over the same bound values, and would otherwise walk one range twice
// in a row. The database does not change during a run, so the range reads the same; each entry
// is still visited (and charged) in order.
class RecentRange {
 public:
  // True when the last range recorded is that of `probe` in `kind` of `db`.
  [[nodiscard]] bool holds(const db::Db& db, IndexKind kind, const db::IndexProbe& probe) const {
    return valid_ && db_ == &db && kind_ == kind && e_ == probe.e && a_ == probe.a &&
           same_value(probe);
  }

  // Walks the range of `probe` through `walk_index`, visiting each entry, or visits the entries
  // recorded when they are that range's.
  template <typename WalkIndex, typename Visit>
  std::expected<void, QueryEngineError> walk(const db::Db& db, IndexKind kind,
                                             const db::IndexProbe& probe, WalkIndex&& walk_index,
                                             Visit& visit) {
    if (!recordable(probe)) return walk_index(visit);
    if (holds(db, kind, probe)) {
      for (const db::IndexEntry& entry : entries_) {
        if (auto visited = visit(entry); !visited) return visited;
      }
      return {};
    }
    valid_ = false;
    entries_.clear();
    bool fits = true;
    auto record = [&](const db::IndexEntry& entry) {
      if (fits && entries_.size() < kMaxEntries) {
        entries_.push_back(entry);
      } else {
        fits = false;
      }
      return visit(entry);
    };
    auto walked = walk_index(record);
    // A walk cut short by a failure recorded only part of its range.
    if (walked && fits) remember(db, kind, probe);
    return walked;
  }

 private:
  // Longer ranges are walked afresh: copying them would cost about what they save.
  static constexpr std::size_t kMaxEntries = 64;

  // A value is compared by variant and slot, so ranges of referenced values are not kept.
  static bool recordable(const db::IndexProbe& probe) {
    return !probe.v || !db::is_referenced_kind(probe.v->kind());
  }
  [[nodiscard]] bool same_value(const db::IndexProbe& probe) const {
    if (!probe.v) return !has_v_;
    return has_v_ && probe.v->kind() == v_kind_ && probe.v->slot() == v_slot_;
  }
  void remember(const db::Db& db, IndexKind kind, const db::IndexProbe& probe) {
    valid_ = true;
    db_ = &db;
    kind_ = kind;
    e_ = probe.e;
    a_ = probe.a;
    has_v_ = probe.v.has_value();
    if (has_v_) {
      v_kind_ = probe.v->kind();
      v_slot_ = probe.v->slot();
    }
  }

  bool valid_ = false;
  const db::Db* db_ = nullptr;
  IndexKind kind_ = IndexKind::Eavt;
  std::optional<EntityId> e_;
  std::optional<EntityId> a_;
  bool has_v_ = false;
  DatomKind v_kind_ = DatomKind::Bool;
  std::uint64_t v_slot_ = 0;
  std::vector<db::IndexEntry> entries_;
};

// One scan: the pattern's positions planned once, then each row's range walked. With `recent`,
// a row's range may be read from there, and is recorded there.
class PatternScan {
  // Rows fewer than this are looked up one by one.
  static constexpr std::size_t kBatchRows = 2;

 public:
  PatternScan(ExecContext& context, const db::Db& db, RecentRange* recent = nullptr)
      : context_(context),
        db_(db),
        reader_(db),
        as_stored_(presents_as_stored(context.protection_view)),
        recent_(recent) {}

  std::expected<void, QueryEngineError> plan(const Clause::DataPattern& pattern) {
    // The order in which a row's positions are resolved: a first, since v needs its id.
    const std::pair<const Term*, PatternPosition> order[] = {
        {&pattern.a, PatternPosition::A},
        {&pattern.e, PatternPosition::E},
        {&pattern.v, PatternPosition::V},
        {&pattern.tx, PatternPosition::Tx},
        {&pattern.added, PatternPosition::Added}};
    for (const auto& [term, position] : order) {
      auto& slot = plans_[static_cast<std::size_t>(position)];
      if (const auto* name = term->variable_name()) {
        const auto id = context_.variables.find(*name);
        if (!id) return std::unexpected(QueryEngineError::unbound_variable(*name));
        slot.var = *id;
      } else if (const auto* c = term->constant_value()) {
        auto resolved = resolve_constant(db_, context_.protection_view, *c, position);
        if (!resolved) return std::unexpected(std::move(resolved.error()));
        slot.constant = std::move(*resolved);
        if (std::holds_alternative<ResolvedTerm::NoMatch>(slot.constant.node)) no_match_ = true;
      }
    }
    // A constant v under a constant attribute is coerced once for all rows.
    auto& v = plans_[static_cast<std::size_t>(PatternPosition::V)];
    v_needs_coercion_ = bound_value(v.constant) != nullptr;
    if (v_needs_coercion_ && !plans_[static_cast<std::size_t>(PatternPosition::A)].var) {
      const auto a = fixed_id(plans_[static_cast<std::size_t>(PatternPosition::A)].constant);
      v.constant = bound(coerce_for_attribute(db_, a, *bound_value(v.constant)));
      v_needs_coercion_ = false;
    }
    plan_attribute();
    plan_batch();
    return {};
  }

  // True when some constant can match no datom: no row yields anything.
  [[nodiscard]] bool matches_nothing() const noexcept { return no_match_; }

  // True when this scan and `other` select one range for `row`: one database, and at each
  // position the same constant, the same variable where the row binds it, or nothing fixed
  // in either (a blank or a variable the row leaves free).
  [[nodiscard]] bool selects_as(const PatternScan& other, const Row& row) const {
    if (&db_ != &other.db_ || no_match_ || other.no_match_) return false;
    for (std::size_t p = 0; p < kPositions; ++p) {
      const PositionPlan& mine = plans_[p];
      const PositionPlan& theirs = other.plans_[p];
      const bool fixed = fixes(mine, row);
      if (fixed != fixes(theirs, row)) return false;
      if (!fixed) continue;
      if (mine.var || theirs.var) {
        if (mine.var != theirs.var) return false;
        continue;
      }
      const DatomValue* a = bound_value(mine.constant);
      const DatomValue* b = bound_value(theirs.constant);
      if (a == nullptr || b == nullptr || !core::datom_value_eq(*a, *b)) return false;
    }
    return true;
  }

  // Extends every row in order by each datom of its range into `out`. A row is used up: its
  // last match takes it over instead of a copy.
  std::expected<void, QueryEngineError> scan_rows(std::vector<Row>& rows, std::vector<Row>& out) {
    return each_range(rows, [&](std::size_t r, const Checks& c, auto&& for_each_entry) {
      return extend_row(rows[r], c, out, for_each_entry);
    });
  }

  // scan_rows of a list of the one row `row`, without the list.
  std::expected<void, QueryEngineError> scan_single(Row& row, std::vector<Row>& out) {
    static_assert(kBatchRows > 1, "a single row is never read in a batch");
    auto over = [&](std::size_t, const Checks& c, auto&& for_each_entry) {
      return extend_row(row, c, out, for_each_entry);
    };
    return row_range(0, row, over);
  }

  // Hands each match of every row to `sink` instead of extending the rows, charging as
  // scan_rows does; false, with the fuel it spent left spent, when the sink declines or the
  // datoms must be presented. REQUIRES: rows bind alike and are not empty.
  std::expected<bool, QueryEngineError> scan_matches(std::span<const Row> rows, MatchSink& sink) {
    if (!as_stored_) return false;
    bool declined = false;
    auto take_from = [&](std::size_t r, const Checks& c) {
      return [&, r](const db::IndexEntry& entry) -> std::expected<void, QueryEngineError> {
        if (declined) return {};
        if (auto charged = context_.charge_datom(); !charged) return charged;
        if (entry_matches(entry, c) && !sink.take(r, entry, entry)) declined = true;
        return {};
      };
    };
    // One row (a rule body scanned for one call) has its range selected once, for the sink and
    // the walk alike.
    if (rows.size() == 1) {
      RowRange& own = kept_range_;
      select_range(rows.front(), own);
      if (!begin_sink(own.checks, rows, sink)) return false;
      auto visit = take_from(0, own.checks);
      if (auto walked = walk_range(own, visit); !walked) return std::unexpected(walked.error());
      return !declined;
    }
    // Rows binding alike leave the same positions free, so the first row's checks say what
    // every match binds.
    std::array<ResolvedTerm, kPositions> terms;
    resolve_row(rows.front(), terms);
    Checks first;
    checks(terms, first);
    if (!begin_sink(first, rows, sink)) return false;
    auto scanned = each_range(rows, [&](std::size_t r, const Checks& c, auto&& for_each_entry) {
      auto visit = take_from(r, c);
      return for_each_entry(visit);
    });
    if (!scanned) return std::unexpected(std::move(scanned).error());
    return !declined;
  }

  // scan_matches over the matches of this pattern joined with those of `next`, whose entity is
  // what this pattern binds at e and whose range for it is read as its batched scan reads it.
  std::expected<bool, QueryEngineError> scan_joined(std::span<const Row> rows, PatternScan& next,
                                                    MatchSink& sink) {
    std::array<MatchBind, 2 * kPositions> binds;
    std::size_t bind_count = 0;
    if (!as_stored_ || !joins_by_entity(rows.front(), next, binds, bind_count)) return false;
    if (!sink.begin(rows, std::span(binds).first(bind_count))) return false;
    EntityRuns runs(next.db_, *next.batch_attribute_, bound_value(next.batch_terms_[2]));
    bool declined = false;
    std::uint64_t last_entity = 0;
    // Matches are handed over a batch at a time, each batch of one row. The entries they point to
    // stay in place as long as `runs`, the database and the walk of the row's range.
    std::array<JoinedMatch, kPendingMatches> pending;
    std::size_t held = 0;
    std::size_t held_row = 0;
    auto flush = [&]() __attribute__((always_inline)) {
      if (held != 0 && !declined && !sink.take_all(held_row, std::span(pending).first(held)))
        declined = true;
      held = 0;
    };
    // A charge that failed: the matches before it reach the sink first, which may decline them
    // in place of the failure, as it would have taken them one by one.
    auto settle = [&](std::expected<void, QueryEngineError> charged) {
      flush();
      return declined ? std::expected<void, QueryEngineError>{} : charged;
    };
    // When the second pattern fixes nothing but its attribute, every datom of a run matches.
    const bool whole_runs = sole_attribute(next.batch_checks_) == next.batch_attribute_->value;
    // A datom of this pattern that matches it, charged already, followed by the second
    // pattern's run for it.
    auto join = [&](std::size_t r, const db::IndexEntry& entry) __attribute__((always_inline)) {
      using Joined = std::expected<void, QueryEngineError>;
      // Runs are found by one forward walk: entities out of order leave the join to the rows.
      if (entry.e().value < last_entity) {
        declined = true;
        return Joined{};
      }
      last_entity = entry.e().value;
      // The run is charged whole before it is read: a sink declining part way puts the fuel
      // back, and a run the fuel cannot cover fails the same.
      const std::span<const db::IndexEntry> run = runs.run(entry.e());
      if (auto charged = context_.charge_datoms(run.size()); !charged)
        return settle(std::move(charged));
      if (r != held_row) {
        flush();
        if (declined) return Joined{};
        held_row = r;
      }
      for (const db::IndexEntry& joined : run) {
        if (!whole_runs && !entry_matches(joined, next.batch_checks_)) continue;
        if (held == pending.size()) {
          flush();
          if (declined) return Joined{};
        }
        pending[held++] = {&entry, &joined};
      }
      return Joined{};
    };
    std::expected<void, QueryEngineError> scanned;
    if (rows.size() == 1 && whole_runs) {
      scanned = join_whole_runs(rows.front(), runs, pending, held, flush, settle, declined);
    } else if (rows.size() == 1) {
      scanned = join_single_row(rows.front(), join, settle, declined);
    } else {
      scanned = each_range(rows, [&](std::size_t r, const Checks& c, auto&& for_each_entry) {
        auto visit = [&](const db::IndexEntry& entry) -> std::expected<void, QueryEngineError> {
          if (declined) return {};
          if (auto charged = context_.charge_datom(); !charged) return settle(std::move(charged));
          if (!matches_quickly(entry, c)) return std::expected<void, QueryEngineError>{};
          return join(r, entry);
        };
        auto walked = for_each_entry(visit);
        // The next row's range may be read from a record that reuses the entries' place.
        flush();
        return walked;
      });
    }
    if (!scanned) return std::unexpected(std::move(scanned).error());
    flush();
    return !declined;
  }

 private:
  // The most matches a joined scan holds back before handing them to its sink.
  static constexpr std::size_t kPendingMatches = 64;

  // `join(0, entry)` for each datom of the range of the one row `row` that matches, charged a leaf
  // at a time, which spends what charging each datom would (the caller puts the fuel back when
  // it declines, as `declined` then tells); a failed charge is passed through `settle`.
  template <typename Join, typename Settle>
  std::expected<void, QueryEngineError> join_single_row(const Row& row, Join& join, Settle& settle,
                                                        const bool& declined) {
    RowRange own;
    select_range(row, own);
    const Checks& c = own.checks;
    const std::optional<std::uint64_t> attribute = sole_attribute(c);
    for (auto range = db::scan_entries(db_, own.choice.kind, own.probe);
         range.valid() && !declined;) {
      const std::span<const db::IndexEntry> leaf = range.rest_in_leaf();
      if (auto charged = context_.charge_datoms(leaf.size()); !charged)
        return settle(std::move(charged));
      for (const db::IndexEntry& entry : leaf) {
        if (declined) break;
        if (attribute ? entry.a().value != *attribute : !entry_matches(entry, c)) continue;
        if (auto joined = join(0, entry); !joined) return joined;
      }
      range.skip(leaf.size());
    }
    return {};
  }

  // join_single_row when every datom of the second pattern's runs matches it: this pattern's
  // range and the runs are walked together, and the matches written straight into `pending`,
  // whose count of held matches is kept in a local between hand-overs.
  template <typename Flush, typename Settle>
  std::expected<void, QueryEngineError> join_whole_runs(
      const Row& row, EntityRuns& runs, std::array<JoinedMatch, kPendingMatches>& pending,
      std::size_t& held, Flush& flush, Settle& settle, bool& declined) {
    RowRange own;
    select_range(row, own);
    const Checks& c = own.checks;
    const std::optional<std::uint64_t> attribute = sole_attribute(c);
    JoinedMatch* const first = pending.data();
    JoinedMatch* const full = first + pending.size();
    JoinedMatch* out = first + held;
    // Hands the matches written over; false when the sink declined them.
    const auto hand_over = [&]() {
      held = static_cast<std::size_t>(out - first);
      flush();
      out = first;
      return !declined;
    };
    std::uint64_t last_entity = 0;
    for (auto range = db::scan_entries(db_, own.choice.kind, own.probe); range.valid();) {
      const std::span<const db::IndexEntry> leaf = range.rest_in_leaf();
      if (auto charged = context_.charge_datoms(leaf.size()); !charged) {
        held = static_cast<std::size_t>(out - first);
        return settle(std::move(charged));
      }
      for (const db::IndexEntry& entry : leaf) {
        if (attribute ? entry.a().value != *attribute : !entry_matches(entry, c)) continue;
        // Runs are found by one forward walk: entities out of order leave the join to the rows.
        if (entry.e().value < last_entity) {
          declined = true;
          held = 0;
          return {};
        }
        last_entity = entry.e().value;
        // The run is charged whole before it is read: a sink declining part way puts the fuel
        // back, and a run the fuel cannot cover fails the same.
        const std::span<const db::IndexEntry> run = runs.run(entry.e());
        if (auto charged = context_.charge_datoms(run.size()); !charged) {
          held = static_cast<std::size_t>(out - first);
          return settle(std::move(charged));
        }
        for (const db::IndexEntry& joined : run) {
          if (out == full && !hand_over()) return {};
          *out++ = {&entry, &joined};
        }
      }
      range.skip(leaf.size());
    }
    held = static_cast<std::size_t>(out - first);
    return {};
  }

  // True when the rows this pattern makes from rows like `row` would all be read by `next` in
  // its batched form: its entity bound by this pattern's e position, its other variables free.
  // Fills `binds` with what a joined match binds.
  bool joins_by_entity(const Row& row, const PatternScan& next,
                       std::array<MatchBind, 2 * kPositions>& binds, std::size_t& count) const {
    if (!next.batch_attribute_ || !next.as_stored_) return false;
    std::array<ResolvedTerm, kPositions> terms;
    resolve_row(row, terms);
    Checks own;
    checks(terms, own);
    const VarId entity = *next.plans_[static_cast<std::size_t>(PatternPosition::E)].var;
    bool entity_at_e = false;
    for (std::size_t i = 0; i < own.bind_count; ++i) {
      const auto [position, var] = own.binds[i];
      binds[count++] = {var, static_cast<PatternPosition>(position), true};
      entity_at_e = entity_at_e || (var == entity && position == 0);
    }
    if (!entity_at_e) return false;
    const auto bound_before = [&](VarId var) {
      return row.binds(var) ||
             std::ranges::any_of(std::span(binds).first(count),
                                 [&](const MatchBind& b) { return b.var == var; });
    };
    for (std::size_t p = 1; p < kPositions; ++p) {
      const std::optional<VarId>& var = next.plans_[p].var;
      if (var && bound_before(*var)) return false;
    }
    for (std::size_t i = 0; i < next.batch_checks_.bind_count; ++i) {
      const auto [position, var] = next.batch_checks_.binds[i];
      binds[count++] = {var, static_cast<PatternPosition>(position), false};
    }
    return true;
  }

  // Calls `over(r, checks, for_each_entry)` for every row r in order, where `for_each_entry`
  // hands each datom of the row's range to a visitor. When many rows give the entity of a
  // pattern with a constant attribute and fix nothing else, their ranges are read in one
  // forward walk of the attribute's entries; each row still gets exactly the datoms of its own
  // range, in row order.
  template <typename OverRow>
  std::expected<void, QueryEngineError> each_range(std::span<const Row> rows, OverRow&& over) {
    std::vector<std::pair<std::uint64_t, std::uint32_t>> keyed;
    if (batch_attribute_) keyed = batch_entities(rows);
    if (keyed.size() < kBatchRows) {
      for (std::size_t r = 0; r < rows.size(); ++r) {
        if (auto scanned = row_range(r, rows[r], over); !scanned) return scanned;
      }
      return {};
    }
    EntityRuns runs(db_, *batch_attribute_, bound_value(batch_terms_[2]));
    const bool ascending = std::ranges::is_sorted(
        keyed, {}, [](const std::pair<std::uint64_t, std::uint32_t>& k) { return k.first; });
    // Rows out of entity order read their runs in entity order first.
    std::vector<std::span<const db::IndexEntry>> spans;
    if (!ascending) {
      sort_by_entity(keyed);
      spans.resize(rows.size());
      for (const auto& [entity, r] : keyed)
        spans[r] = runs.run(EntityId{entity});
    }
    std::size_t next = 0;  // the next batched row, in row order when ascending
    // Runs found beforehand have their entries asked for a few rows ahead, so that the reads
    // overlap.
    constexpr std::size_t kAhead = 8;
    for (std::size_t r = 0; r < rows.size(); ++r) {
      if (!ascending && r + kAhead < rows.size() && !spans[r + kAhead].empty())
        __builtin_prefetch(spans[r + kAhead].data());
      if (!batched_[r]) {
        if (auto scanned = row_range(r, rows[r], over); !scanned) return scanned;
        continue;
      }
      const std::span<const db::IndexEntry> run =
          ascending ? runs.run(EntityId{keyed[next++].first}) : spans[r];
      auto scanned = over(r, batch_checks_, [&](auto& visit) {
        for (const db::IndexEntry& entry : run) {
          if (auto visited = visit(entry); !visited) return visited;
        }
        return std::expected<void, QueryEngineError>{};
      });
      if (!scanned) return scanned;
    }
    return {};
  }

  // What one row reads: its positions, their checks (which point into the terms), and the
  // index range they select.
  struct RowRange {
    std::array<ResolvedTerm, kPositions> terms;
    Checks checks;
    IndexChoice choice;
    db::IndexProbe probe;
    // Set once the terms and checks are filled: the positions whose variables the row bound,
    // and where each fixed position's check sits. A next row binding the very same positions
    // leaves every other term and check as it is.
    bool shaped = false;
    std::uint8_t row_bound = 0;
    std::array<std::uint8_t, kPositions> fixed_at{};
  };

  // Fills `range` for `row`; a range used before is overwritten, in place where the row binds
  // the same positions as the one before it.
  void select_range(const Row& row, RowRange& range) const {
    std::array<const DatomValue*, kPositions> values{};
    std::uint8_t row_bound = 0;
    for (std::size_t p = 0; p < kPositions; ++p) {
      if (const std::optional<VarId>& var = plans_[p].var) {
        values[p] = row.get(*var);
        if (values[p] != nullptr) row_bound |= static_cast<std::uint8_t>(1U << p);
      }
    }
    auto& terms = range.terms;
    // A constant v under a variable attribute is coerced per row from the constant itself.
    if (range.shaped && range.row_bound == row_bound && !v_needs_coercion_) {
      // In position order, so that a row's attribute is set before its v is coerced to it.
      for (std::size_t p = 0; p < kPositions; ++p) {
        if ((row_bound >> p & 1U) == 0) continue;
        if (p == static_cast<std::size_t>(PatternPosition::V) &&
            (!attribute_ || attribute_->type)) {
          set_bound(terms[p], coerced_v(terms, *values[p]));
        } else {
          set_bound(terms[p], *values[p]);
        }
      }
      for (std::size_t p = 0; p < kPositions; ++p) {
        if ((row_bound >> p & 1U) != 0)
          range.checks.fixed[range.fixed_at[p]] = fixed_check(p, *bound_value(terms[p]));
      }
    } else {
      resolve_row(row, terms);
      checks(terms, range.checks);
      range.shaped = true;
      range.row_bound = row_bound;
      for (std::size_t i = 0; i < range.checks.fixed_count; ++i)
        range.fixed_at[range.checks.fixed[i].position] = static_cast<std::uint8_t>(i);
    }
    const bool* a_avet = attribute_ ? &attribute_->avet : nullptr;
    range.choice =
        choose_index(db_, fixed_id(terms[0]), fixed_id(terms[1]), bound_value(terms[2]), a_avet);
    range.probe.e = range.choice.e;
    range.probe.a = range.choice.a;
    if (range.choice.v) {
      range.probe.v.emplace(*std::move(range.choice.v));
    } else {
      range.probe.v.reset();
    }
  }

  // `over` for the row r alone: its own checks, and a walk of the one range they select (or of
  // the entries the shared recent range kept of it).
  template <typename OverRow>
  std::expected<void, QueryEngineError> row_range(std::size_t r, const Row& row, OverRow& over) {
    // Kept from row to row: built afresh, its terms and checks would be cleared for every row.
    RowRange& own = kept_range_;
    select_range(row, own);
    return over(r, own.checks, [&](auto& visit) { return walk_range(own, visit); });
  }

  // Visits the entries of the range `own` selects, or those the shared recent range kept of it.
  template <typename Visit>
  std::expected<void, QueryEngineError> walk_range(const RowRange& own, Visit& visit) {
    if (recent_ == nullptr) return walk(own.choice, own.probe, visit);
    return recent_->walk(
        db_, own.choice.kind, own.probe,
        [&](auto& each) { return walk(own.choice, own.probe, each); }, visit);
  }

  // Tells `sink` what the matches of `rows` bind under the checks `c`; its answer.
  static bool begin_sink(const Checks& c, std::span<const Row> rows, MatchSink& sink) {
    std::array<MatchBind, kPositions> binds;
    for (std::size_t i = 0; i < c.bind_count; ++i)
      binds[i] = {c.binds[i].second, static_cast<PatternPosition>(c.binds[i].first), false};
    return sink.begin(rows, std::span(binds).first(c.bind_count));
  }

  // Charges each entry `for_each_entry` hands to its visitor and extends `row` by those that
  // match. A stored match waits until the next one is found, so that the last can take the row.
  template <typename ForEachEntry>
  std::expected<void, QueryEngineError> extend_row(Row& row, const Checks& c, std::vector<Row>& out,
                                                   ForEachEntry&& for_each_entry) {
    std::optional<db::IndexEntry> held;
    auto visit = [&](const db::IndexEntry& entry) -> std::expected<void, QueryEngineError> {
      if (auto charged = context_.charge_datom(); !charged) return charged;
      if (!as_stored_) return match_datom(entry.datom(), row, out, c);
      if (entry_matches(entry, c)) {
        if (held) bind_entry(*held, Row(row), out, c);
        held = entry;
      }
      return {};
    };
    auto scanned = for_each_entry(visit);
    if (held) bind_entry(*held, std::move(row), out, c);
    return scanned;
  }

  // True when the position `plan` fixes a value for `row`: a constant, or a variable it binds.
  static bool fixes(const PositionPlan& plan, const Row& row) {
    if (plan.var) return row.binds(*plan.var);
    return !std::holds_alternative<ResolvedTerm::Unbound>(plan.constant.node);
  }

  // What every row's scan asks the schema about a constant attribute, asked once.
  void plan_attribute() {
    const PositionPlan& a = plans_[static_cast<std::size_t>(PatternPosition::A)];
    if (a.var) return;
    const auto id = fixed_id(a.constant);
    if (!id) return;
    // From a built value: clang cannot default-construct, inside the class that encloses it, a
    // nested struct whose members have initializers.
    ConstantAttribute& attribute = attribute_.emplace(ConstantAttribute{});
    if (const auto it = db_.schema.attrs.find(*id); it != db_.schema.attrs.end())
      attribute.type = it->second.value_type;
    attribute.avet = db::is_avet_indexed(db_.schema, *id);
  }

  // A pattern whose entity is a variable and whose attribute is a constant id can be read for
  // many rows at once: its rows fix the entity and, unless they bind more of the pattern's
  // variables, nothing but what the pattern's constants fix.
  void plan_batch() {
    const PositionPlan& e = plans_[static_cast<std::size_t>(PatternPosition::E)];
    const PositionPlan& a = plans_[static_cast<std::size_t>(PatternPosition::A)];
    if (no_match_ || !e.var || a.var) return;
    batch_attribute_ = fixed_id(a.constant);
    if (!batch_attribute_) return;
    // The rows' terms but the entity's, which each run fixes by itself.
    batch_terms_[0] = ResolvedTerm{ResolvedTerm::Unbound{}};
    for (std::size_t p = 1; p < kPositions; ++p) {
      const PositionPlan& plan = plans_[p];
      batch_terms_[p] = plan.var ? ResolvedTerm{ResolvedTerm::Unbound{plan.var}} : plan.constant;
    }
    checks(batch_terms_, batch_checks_);
  }

  // The entity ids of the rows that can be read in a batch, with their row numbers, in row
  // order; marks those rows in batched_.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> batch_entities(std::span<const Row> rows) {
    std::vector<std::pair<std::uint64_t, std::uint32_t>> keyed;
    batched_.assign(rows.size(), 0);
    // Row numbers are kept in 32 bits; a larger batch takes the row-at-a-time path.
    if (rows.size() > std::numeric_limits<std::uint32_t>::max()) return keyed;
    const VarId e = *plans_[static_cast<std::size_t>(PatternPosition::E)].var;
    for (std::size_t r = 0; r < rows.size(); ++r) {
      const DatomValue* value = rows[r].get(e);
      const auto id = value != nullptr ? entity_id_of(*value) : std::nullopt;
      if (!id) continue;
      // Any other position naming a variable the row binds (the entity's own included) is
      // fixed by the row.
      const bool binds_more = std::ranges::any_of(
          std::span(plans_).subspan(1),
          [&](const PositionPlan& plan) { return plan.var && rows[r].binds(*plan.var); });
      if (binds_more) continue;
      batched_[r] = 1;
      keyed.emplace_back(id->value, static_cast<std::uint32_t>(r));
    }
    return keyed;
  }

  // Visits the entries of the chosen index that begin with `probe`.
  template <typename Visit>
  std::expected<void, QueryEngineError> walk(const IndexChoice& choice, const db::IndexProbe& probe,
                                             Visit& visit) {
    // The entries of an entity, and those referring to one, are found by their directories
    // without a search, and followed from leaf to leaf by the directories' links.
    if (choice.kind == IndexKind::Eavt && choice.e) {
      const EntityId entity = *choice.e;
      return walk_runs(
          IndexKind::Eavt, reader_.entity_run(entity),
          [&](const db::EntityRun& run) { return reader_.next_run(entity, run); }, probe, visit);
    }
    if (choice.kind == IndexKind::Vaet && choice.v && choice.v->is(DatomKind::Ref)) {
      const EntityId value = choice.v->as_ref();
      return walk_runs(
          IndexKind::Vaet, reader_.value_run(value),
          [&](const db::EntityRun& run) { return reader_.next_value_run(value, run); }, probe,
          visit);
    }
    for (auto range = db::scan_entries(db_, choice.kind, probe); range.valid(); range.next()) {
      if (auto visited = visit(range.entry()); !visited) return visited;
    }
    return {};
  }

  // Visits the entries of `kind` that begin with `probe` among the runs chained from `run` by
  // `next_run`, which hold every entry of a range that the probe narrows. The probe's entries
  // follow one another, so the walk ends after the last.
  template <typename NextRun, typename Visit>
  static std::expected<void, QueryEngineError> walk_runs(IndexKind kind, db::EntityRun run,
                                                         NextRun&& next_run,
                                                         const db::IndexProbe& probe,
                                                         Visit& visit) {
    const auto below = [&](const db::IndexEntry& entry) {
      return db::probe_cmp(kind, entry, probe) < 0;
    };
    for (; !run.head.empty(); run = next_run(run)) {
      for (auto it = std::ranges::partition_point(run.head, below); it != run.head.end(); ++it) {
        if (db::probe_cmp(kind, *it, probe) != 0) return {};
        if (auto visited = visit(*it); !visited) return visited;
      }
    }
    return {};
  }

  // The row's positions; variables the row binds become bound (v coerced to the attribute's
  // type), the others stay free.
  void resolve_row(const Row& row, std::array<ResolvedTerm, kPositions>& terms) const {
    for (std::size_t p = 0; p < kPositions; ++p) {
      const PositionPlan& plan = plans_[p];
      if (!plan.var) {
        terms[p] = plan.constant;
      } else if (const DatomValue* value = row.get(*plan.var)) {
        set_bound(terms[p], *value);
      } else {
        set_unbound(terms[p], plan.var);
      }
    }
    const bool v_bound_by_row = plans_[2].var && bound_value(terms[2]) != nullptr;
    if (v_needs_coercion_ || v_bound_by_row) coerce_row_v(terms);
  }

  // The bound v of a row coerced to its attribute's value type, when that is known.
  void coerce_row_v(std::array<ResolvedTerm, kPositions>& terms) const {
    if (!attribute_ || attribute_->type)
      set_bound(terms[2], coerced_v(terms, *bound_value(terms[2])));
  }

  // `v` coerced to the value type of the attribute the row's terms fix, when that is known.
  DatomValue coerced_v(const std::array<ResolvedTerm, kPositions>& terms,
                       const DatomValue& v) const {
    if (!attribute_) return coerce_for_attribute(db_, fixed_id(terms[1]), v);
    if (attribute_->type) return coerce_value(v, *attribute_->type);
    return v;
  }

  // A term made bound to `value`, or free with `var`. Terms are set for every row a scan
  // reads, and mostly hold the kind they are given already: that kind's value is assigned in
  // place.
  static void set_bound(ResolvedTerm& term, DatomValue value) {
    if (auto* held = std::get_if<ResolvedTerm::Bound>(&term.node)) {
      held->value = std::move(value);
    } else {
      term.node.emplace<ResolvedTerm::Bound>(ResolvedTerm::Bound{std::move(value)});
    }
  }
  static void set_unbound(ResolvedTerm& term, std::optional<VarId> var) {
    if (auto* held = std::get_if<ResolvedTerm::Unbound>(&term.node)) {
      held->var = var;
    } else {
      term.node.emplace<ResolvedTerm::Unbound>(ResolvedTerm::Unbound{var});
    }
  }

  // The checks of the row whose positions are `terms`. Points into `terms`, which must outlive
  // the walk.
  static void checks(const std::array<ResolvedTerm, kPositions>& terms, Checks& c) {
    c.fixed_count = 0;
    c.bind_count = 0;
    c.repeat_count = 0;
    for (std::size_t p = 0; p < kPositions; ++p) {
      if (const DatomValue* value = bound_value(terms[p])) {
        c.fixed[c.fixed_count++] = fixed_check(p, *value);
        continue;
      }
      const auto& var = std::get<ResolvedTerm::Unbound>(terms[p].node).var;
      if (!var) continue;
      std::size_t first = kPositions;
      for (std::size_t i = 0; i < c.bind_count; ++i) {
        if (c.binds[i].second == *var) first = c.binds[i].first;
      }
      if (first == kPositions) {
        c.binds[c.bind_count++] = {p, *var};
      } else {
        c.repeats[c.repeat_count++] = {p, first};
      }
    }
  }

  // A fixed position other than v unifies with a datom's component exactly when the fixed value
  // spells the component's number (an id, or the added flag as a bool), so datoms are checked
  // by comparing numbers, without building their components as values.
  static FixedCheck fixed_check(std::size_t position, const DatomValue& value) {
    FixedCheck check{position, &value};
    if (position == static_cast<std::size_t>(PatternPosition::V)) return check;
    if (position == static_cast<std::size_t>(PatternPosition::Added)) {
      check.possible = value.is(DatomKind::Bool);
      check.number = check.possible && value.as_bool() ? 1 : 0;
      return check;
    }
    const auto id = entity_id_of(value);
    check.possible = id.has_value();
    check.number = id ? id->value : 0;
    return check;
  }

  static std::uint64_t component_number(const core::Datom& datom, std::size_t position) {
    switch (static_cast<PatternPosition>(position)) {
      case PatternPosition::E:
        return datom.e.value;
      case PatternPosition::A:
        return datom.a.value;
      case PatternPosition::Tx:
        return datom.tx.value;
      case PatternPosition::Added:
      case PatternPosition::V:
        break;
    }
    return datom.added ? 1 : 0;
  }

  static DatomValue component(const core::Datom& datom, const DatomValue& v, std::size_t position) {
    switch (static_cast<PatternPosition>(position)) {
      case PatternPosition::V:
        return v;
      case PatternPosition::Added:
        return DatomValue::boolean(datom.added);
      case PatternPosition::E:
      case PatternPosition::A:
      case PatternPosition::Tx:
        break;
    }
    return DatomValue::ref(EntityId{component_number(datom, position)});
  }

  static std::uint64_t entry_number(const db::IndexEntry& entry, std::size_t position) {
    switch (static_cast<PatternPosition>(position)) {
      case PatternPosition::E:
        return entry.e().value;
      case PatternPosition::A:
        return entry.a().value;
      case PatternPosition::Tx:
        return entry.tx().value;
      case PatternPosition::Added:
      case PatternPosition::V:
        break;
    }
    return entry.added() ? 1 : 0;
  }

  static DatomValue entry_component(const db::IndexEntry& entry, std::size_t position) {
    return match_component(entry, static_cast<PatternPosition>(position));
  }

  // A stored value against a fixed one, as values_unify, without building the stored value
  // when both are of one non-referenced variant (equal slots mean equal values).
  static bool entry_value_unifies(const db::IndexEntry& entry, const DatomValue& fixed) {
    if (entry.kind() == fixed.kind()) {
      if (entry.referenced()) return core::datom_value_eq(entry.held_value(), fixed);
      return entry.slot() == db::scalar_slot(fixed);
    }
    if (entry.kind() != DatomKind::Long && !fixed.is(DatomKind::Long)) return false;
    return values_unify(entry.value(), fixed);
  }

  // entry_matches, answered inline when the checks fix nothing but the attribute (as for the
  // entries of an attribute's range).
  [[nodiscard]] static bool matches_quickly(const db::IndexEntry& entry, const Checks& c) {
    if (const auto attribute = sole_attribute(c)) return entry.a().value == *attribute;
    return entry_matches(entry, c);
  }

  // The attribute id that alone decides entry_matches under `c`, if one does.
  [[nodiscard]] static std::optional<std::uint64_t> sole_attribute(const Checks& c) noexcept {
    if (c.fixed_count == 1 && c.repeat_count == 0 &&
        c.fixed[0].position == static_cast<std::size_t>(PatternPosition::A) && c.fixed[0].possible)
      return c.fixed[0].number;
    return std::nullopt;
  }

  // The checks of match_datom on an index entry, for values used as stored.
  [[nodiscard]] static bool entry_matches(const db::IndexEntry& entry, const Checks& c) {
    for (std::size_t i = 0; i < c.fixed_count; ++i) {
      const FixedCheck& check = c.fixed[i];
      if (check.position == static_cast<std::size_t>(PatternPosition::V)) {
        if (!entry_value_unifies(entry, *check.value)) return false;
      } else if (!check.possible || entry_number(entry, check.position) != check.number) {
        return false;
      }
    }
    for (std::size_t i = 0; i < c.repeat_count; ++i) {
      if (!values_unify(entry_component(entry, c.repeats[i].first),
                        entry_component(entry, c.repeats[i].second))) {
        return false;
      }
    }
    return true;
  }

  static void bind_entry(const db::IndexEntry& entry, Row row, std::vector<Row>& out,
                         const Checks& c) {
    Row& extended = out.emplace_back(std::move(row));
    for (std::size_t i = 0; i < c.bind_count; ++i)
      extended.set(c.binds[i].second, entry_component(entry, c.binds[i].first));
  }

  std::expected<void, QueryEngineError> match_datom(const core::Datom& datom, const Row& row,
                                                    std::vector<Row>& out, const Checks& c) {
    std::optional<DatomValue> presented;
    const DatomValue* v = &datom.v;
    if (!as_stored_) {
      auto shown = present_datom_value(context_, db_, datom.a, datom.e, datom.v);
      if (!shown) return std::unexpected(std::move(shown.error()));
      if (!*shown) return {};
      presented = std::move(*shown);
      v = &*presented;
    }
    for (std::size_t i = 0; i < c.fixed_count; ++i) {
      const FixedCheck& check = c.fixed[i];
      if (check.position == static_cast<std::size_t>(PatternPosition::V)) {
        if (!values_unify(*v, *check.value)) return {};
      } else if (!check.possible || component_number(datom, check.position) != check.number) {
        return {};
      }
    }
    for (std::size_t i = 0; i < c.repeat_count; ++i) {
      if (!values_unify(component(datom, *v, c.repeats[i].first),
                        component(datom, *v, c.repeats[i].second))) {
        return {};
      }
    }
    Row& extended = out.emplace_back(row);
    for (std::size_t i = 0; i < c.bind_count; ++i) {
      extended.set(c.binds[i].second, component(datom, *v, c.binds[i].first));
    }
    return {};
  }

  ExecContext& context_;
  const db::Db& db_;
  const db::IndexReader reader_;
  // No reader and no hidden set: values are used as stored, without presenting them.
  const bool as_stored_;
  std::array<PositionPlan, kPositions> plans_;
  bool no_match_ = false;
  bool v_needs_coercion_ = false;
  // Of a constant attribute id: its value type when the schema holds it (a v value is coerced
  // to it), and whether AVET indexes it.
  struct ConstantAttribute {
    std::optional<core::ValueType> type;
    bool avet = false;
  };
  std::optional<ConstantAttribute> attribute_;
  // Set when the pattern can be read in batches: the attribute, the terms of every batched row
  // (the entity left free) and their checks, and which rows of the list are batched.
  std::optional<EntityId> batch_attribute_;
  std::array<ResolvedTerm, kPositions> batch_terms_;
  Checks batch_checks_;
  std::vector<char> batched_;
  // row_range's range of the row it scans.
  RowRange kept_range_;
  // Shared by the planned scans of a run; null for a scan of its own.
  RecentRange* recent_;
};

}  // namespace

namespace {

// The database of the pattern's source; fails with UnknownSource.
std::expected<const db::Db*, QueryEngineError> pattern_source(const ExecContext& context,
                                                              const Clause::DataPattern& pattern) {
  const auto source = context.sources.find(pattern.source);
  if (source == context.sources.end() || source->second == nullptr)
    return std::unexpected(QueryEngineError::unknown_source(pattern.source));
  return source->second;
}

// `scan` planned for `pattern` over `db` when null (and then kept in it).
std::expected<void, QueryEngineError> plan_scan(ExecContext& context, const db::Db& db,
                                                const Clause::DataPattern& pattern,
                                                std::unique_ptr<PatternScan>& scan,
                                                RecentRange* recent) {
  if (scan) return {};
  auto planned = std::make_unique<PatternScan>(context, db, recent);
  if (auto made = planned->plan(pattern); !made) return made;
  scan = std::move(planned);
  return {};
}

// The pattern's rows through `scan`, planned when null (and then kept in it).
std::expected<std::vector<Row>, QueryEngineError> scan_pattern(ExecContext& context,
                                                               const Clause::DataPattern& pattern,
                                                               std::vector<Row> rows,
                                                               std::unique_ptr<PatternScan>& scan,
                                                               RecentRange* recent = nullptr) {
  const auto db = pattern_source(context, pattern);
  if (!db) return std::unexpected(db.error());
  std::vector<Row> out;
  if (rows.empty()) return out;
  // A join usually keeps each row once or more.
  out.reserve(rows.size());
  if (auto planned = plan_scan(context, **db, pattern, scan, recent); !planned)
    return std::unexpected(planned.error());
  if (scan->matches_nothing()) return out;
  if (auto scanned = scan->scan_rows(rows, out); !scanned) return std::unexpected(scanned.error());
  return out;
}

}  // namespace

std::expected<std::vector<Row>, QueryEngineError> scan_data_pattern(
    ExecContext& context, const Clause::DataPattern& pattern, std::vector<Row> rows) {
  std::unique_ptr<PatternScan> scan;
  return scan_pattern(context, pattern, std::move(rows), scan);
}

struct PlannedScans::Plans {
  std::unordered_map<const Clause::DataPattern*, std::unique_ptr<PatternScan>> by_pattern;
  RecentRange recent;
  // The patterns scan_one planned last, with their scans: the bodies of a rule are scanned in
  // turn, call after call, and are found here without a lookup by name or hash. A planned
  // pattern's source was found, and the sources stay as they are for the run.
  std::array<std::pair<const Clause::DataPattern*, PatternScan*>, 2> last{};
  std::size_t last_next = 0;

  // The plan of `pattern`, found among the last planned or else planned (and noted there);
  // fails as planning does, with UnknownSource first.
  [[nodiscard]] std::expected<PatternScan*, QueryEngineError> recent_plan(
      ExecContext& context, const Clause::DataPattern& pattern);

  [[nodiscard]] PatternScan* last_planned(const Clause::DataPattern& pattern) const noexcept {
    for (const auto& [planned, scan] : last) {
      if (planned == &pattern) return scan;
    }
    return nullptr;
  }
  void note_planned(const Clause::DataPattern& pattern, PatternScan* scan) noexcept {
    last[last_next] = {&pattern, scan};
    last_next = (last_next + 1) % last.size();
  }
};

PlannedScans::PlannedScans() : plans_(std::make_unique<Plans>()) {}
PlannedScans::~PlannedScans() = default;

std::expected<std::vector<Row>, QueryEngineError> PlannedScans::scan(
    ExecContext& context, const Clause::DataPattern& pattern, std::vector<Row> rows) {
  return scan_pattern(context, pattern, std::move(rows), plans_->by_pattern[&pattern],
                      &plans_->recent);
}

std::expected<PatternScan*, QueryEngineError> PlannedScans::Plans::recent_plan(
    ExecContext& context, const Clause::DataPattern& pattern) {
  if (PatternScan* scan = last_planned(pattern)) return scan;
  const auto db = pattern_source(context, pattern);
  if (!db) return std::unexpected(db.error());
  std::unique_ptr<PatternScan>& kept = by_pattern[&pattern];
  if (auto planned = plan_scan(context, **db, pattern, kept, &recent); !planned)
    return std::unexpected(std::move(planned).error());
  note_planned(pattern, kept.get());
  return kept.get();
}

std::expected<void, QueryEngineError> PlannedScans::scan_one(ExecContext& context,
                                                             const Clause::DataPattern& pattern,
                                                             Row row, std::vector<Row>& out) {
  auto scan = plans_->recent_plan(context, pattern);
  if (!scan) return std::unexpected(std::move(scan).error());
  if ((*scan)->matches_nothing()) return {};
  return (*scan)->scan_single(row, out);
}

namespace {

// The plan of `pattern`, made and kept in `scan` on first use; null when the context binds no
// such source (scan_data_pattern then fails) or the pattern can match nothing.
std::expected<PatternScan*, QueryEngineError> planned_scan(ExecContext& context,
                                                           const Clause::DataPattern& pattern,
                                                           std::unique_ptr<PatternScan>& scan,
                                                           RecentRange* recent) {
  const auto db = pattern_source(context, pattern);
  if (!db) return nullptr;
  if (auto planned = plan_scan(context, **db, pattern, scan, recent); !planned)
    return std::unexpected(planned.error());
  return scan->matches_nothing() ? nullptr : scan.get();
}

}  // namespace

bool PlannedScans::reads_same_range(const Clause::DataPattern& first,
                                    const Clause::DataPattern& second, const Row& row) const {
  const PatternScan* a = plans_->last_planned(first);
  const PatternScan* b = plans_->last_planned(second);
  return a != nullptr && b != nullptr && a->selects_as(*b, row);
}

namespace {

// `fed`, with the fuel and the count of visited datoms put back as they were before a scan that
// answers false: the rows are then scanned again as if the handing over had never begun.
struct FuelRestore {
  ExecContext& context;
  const std::uint64_t fuel = context.fuel_left;
  const std::uint64_t visited = context.datoms_visited;

  std::expected<bool, QueryEngineError> operator()(std::expected<bool, QueryEngineError> fed) {
    if (fed && !*fed) {
      context.fuel_left = fuel;
      context.datoms_visited = visited;
    }
    return fed;
  }
};

}  // namespace

std::expected<bool, QueryEngineError> PlannedScans::scan_matches(ExecContext& context,
                                                                 const Clause::DataPattern& pattern,
                                                                 std::span<const Row> rows,
                                                                 MatchSink& sink) {
  if (rows.empty()) return false;
  FuelRestore restore{context};
  // The single rows of rule bodies find their plans among those planned last.
  PatternScan* last = rows.size() == 1 ? plans_->last_planned(pattern) : nullptr;
  if (last == nullptr) {
    std::unique_ptr<PatternScan>& kept = plans_->by_pattern[&pattern];
    auto scan = planned_scan(context, pattern, kept, &plans_->recent);
    if (!scan) return std::unexpected(std::move(scan).error());
    if (*scan == nullptr) return false;
    last = *scan;
    if (rows.size() == 1) plans_->note_planned(pattern, last);
  }
  if (last->matches_nothing()) return false;
  return restore(last->scan_matches(rows, sink));
}

std::expected<bool, QueryEngineError> PlannedScans::scan_joined(ExecContext& context,
                                                                const Clause::DataPattern& first,
                                                                const Clause::DataPattern& second,
                                                                std::span<const Row> rows,
                                                                MatchSink& sink) {
  if (rows.empty()) return false;
  FuelRestore restore{context};
  auto scan = planned_scan(context, first, plans_->by_pattern[&first], &plans_->recent);
  if (!scan) return std::unexpected(std::move(scan).error());
  if (*scan == nullptr) return false;
  // The second pattern is planned after the first one's rows in the scans this stands for: a
  // failure to plan it is theirs to report.
  auto next = planned_scan(context, second, plans_->by_pattern[&second], &plans_->recent);
  if (!next || *next == nullptr) return false;
  return restore((*scan)->scan_joined(rows, **next, sink));
}

std::expected<ResolvedTerm, QueryEngineError> resolve_pattern_term(
    const ExecContext& context, const db::Db& db, const Row& row, const Term& term,
    PatternPosition position, std::optional<EntityId> attribute) {
  if (term.is_blank()) return unbound(std::nullopt);
  const auto* name = term.variable_name();
  auto resolved = name != nullptr ? resolve_variable(context.variables, row, *name)
                                  : resolve_constant(db, context.protection_view,
                                                     *term.constant_value(), position);
  const DatomValue* value = resolved ? bound_value(*resolved) : nullptr;
  if (position != PatternPosition::V || value == nullptr) return resolved;
  return bound(coerce_for_attribute(db, attribute, *value));
}

std::expected<std::optional<EntityId>, QueryEngineError> resolve_entity_constant(
    const db::Db& db, const ProtectionView& view, const EdnValue& constant) {
  if (constant.is(EdnKind::Long) || constant.is(EdnKind::Tagged)) {
    const auto value = edn_to_value(&db, constant);
    return value ? entity_id_of(*value) : std::nullopt;
  }
  if (constant.is(EdnKind::Keyword)) return ident_of(db, constant.as_keyword());
  if (!constant.is(EdnKind::Vector) || constant.items().size() != 2 ||
      !constant.items()[0].is(EdnKind::Keyword)) {
    return std::nullopt;
  }
  const core::Keyword& keyword = constant.items()[0].as_keyword();
  const auto attribute = ident_of(db, keyword);
  if (!attribute) return std::unexpected(QueryEngineError::unknown_ident(keyword));
  const auto value = edn_to_value(&db, constant.items()[1]);
  if (!value || !db::protect::is_attribute_visible(view, *attribute)) return std::nullopt;
  const auto schema_attr = db::attribute_by_id(db.schema, *attribute);
  const DatomValue typed = coerce_to_attribute_type(schema_attr ? &*schema_attr : nullptr, *value);
  return db::resolve_lookup_ref(db, *attribute, typed);
}

}  // namespace tavoro::query
