#include "tavoro/query/projection.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <numeric>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "aggregate/running_aggregate.hpp"
#include "driver/edn_sort.hpp"
#include "driver/group_keys.hpp"
#include "driver/grouped_matches.hpp"
#include "exec/value_hash.hpp"
#include "tavoro/core/edn_block_builder.hpp"
#include "tavoro/db/index_entry.hpp"
#include "tavoro/query/aggregate/aggregate.hpp"
#include "tavoro/query/exec/call_args.hpp"
#include "tavoro/query/pull/pull.hpp"
#include "tavoro/query/query_values.hpp"

namespace tavoro::query {
namespace {

using core::DatomValue;
using core::EdnValue;
using detail::Cell;
using detail::CellRow;
using detail::DistinctValues;
using detail::groups_in_key_order;
using detail::GroupTable;

// The find and :with values of the rows as a table of borrowed values: row-major, one column
// per variable. Each value is also known by its rank among its column's values (equal values
// share a rank, ranks ascend with datom_value_cmp), so tuples sort and group by comparing small
// integers.
struct ProjectedTuples {
  std::size_t width = 0;
  std::vector<const DatomValue*> values;
  // Each value's kind and, for a kind held in a slot, its slot: read once while the rows are
  // walked, so that ranking and aggregating need not go back to the rows.
  std::vector<core::DatomKind> kinds;
  std::vector<std::uint64_t> slots;
  std::vector<std::uint32_t> ranks;
  // The distinct tuples (as row numbers) in the order of their values, element by element.
  std::vector<std::uint32_t> order;

  [[nodiscard]] const DatomValue& at(std::uint32_t row, std::size_t column) const noexcept {
    return *values[std::size_t{row} * width + column];
  }
  [[nodiscard]] std::uint32_t rank(std::uint32_t row, std::size_t column) const noexcept {
    return ranks[std::size_t{row} * width + column];
  }
};

// Sorts (slot, row) pairs by slot: one counting pass per byte, skipping the bytes on which
// every slot agrees.
void radix_sort_slots(std::vector<std::pair<std::uint64_t, std::uint32_t>>& items) {
  std::uint64_t differing = 0;
  for (const auto& item : items)
    differing |= item.first ^ items.front().first;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> sorted(items.size());
  std::array<std::size_t, 257> starts{};
  for (unsigned shift = 0; shift < 64; shift += 8) {
    if (((differing >> shift) & 0xff) == 0) continue;
    starts.fill(0);
    for (const auto& item : items)
      ++starts[((item.first >> shift) & 0xff) + 1];
    for (std::size_t b = 1; b < starts.size(); ++b)
      starts[b] += starts[b - 1];
    for (const auto& item : items)
      sorted[starts[(item.first >> shift) & 0xff]++] = item;
    items.swap(sorted);
  }
}

// The ranks of a column whose values are all of one variant held in a slot, where the order of
// the slots is the order of the values; false for any other column.
bool rank_slot_column(ProjectedTuples& table, std::size_t rows, std::size_t column,
                      std::uint32_t& count) {
  const std::size_t width = table.width;
  if (rows == 0) return false;
  const core::DatomKind kind = table.kinds[column];
  if (db::is_referenced_kind(kind)) return false;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> items(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    if (table.kinds[i * width + column] != kind) return false;
    items[i] = {table.slots[i * width + column], static_cast<std::uint32_t>(i)};
  }
  radix_sort_slots(items);
  std::uint32_t rank = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0 && items[i].first != items[i - 1].first) ++rank;
    table.ranks[std::size_t{items[i].second} * width + column] = rank;
  }
  count = rank + 1;
  return true;
}

// Fills the table's ranks of `column` and answers how many ranks there are: values are told
// apart through a hash table, and only the distinct ones are compared.
std::uint32_t rank_column(ProjectedTuples& table, std::size_t rows, std::size_t column) {
  if (std::uint32_t count = 0; rank_slot_column(table, rows, column, count)) return count;
  DistinctValues ids(std::min<std::size_t>(rows, 1024));
  const std::size_t width = table.width;
  for (std::size_t i = 0; i < rows; ++i)
    table.ranks[i * width + column] = ids.id(table.values[i * width + column]);
  const auto& distinct = ids.distinct();
  // Values of one variant held in a slot order as their slots; only the others are compared
  // as values.
  struct SortKey {
    core::DatomKind kind;
    bool referenced;
    std::uint32_t id;
    std::uint64_t slot;
  };
  std::vector<SortKey> keys(distinct.size());
  for (std::size_t i = 0; i < distinct.size(); ++i) {
    const DatomValue& value = *distinct[i];
    const bool referenced = db::is_referenced_kind(value.kind());
    keys[i] = {value.kind(), referenced, static_cast<std::uint32_t>(i),
               referenced ? 0 : db::scalar_slot(value)};
  }
  std::sort(keys.begin(), keys.end(), [&](const SortKey& a, const SortKey& b) {
    if (a.kind != b.kind) return a.kind < b.kind;
    if (!a.referenced) return a.slot < b.slot;
    return core::datom_value_cmp(*distinct[a.id], *distinct[b.id]) < 0;
  });
  // Distinct values are unequal, so their ranks are their positions.
  std::vector<std::uint32_t> rank(distinct.size());
  for (std::size_t i = 0; i < keys.size(); ++i)
    rank[keys[i].id] = static_cast<std::uint32_t>(i);
  for (std::size_t i = 0; i < rows; ++i) {
    std::uint32_t& r = table.ranks[i * width + column];
    r = rank[r];
  }
  return static_cast<std::uint32_t>(distinct.size());
}

// Reorders `order` stably by the ranks of `columns`, the first column deciding first: one
// counting pass per column, from the last.
void sort_by_columns(const ProjectedTuples& table, std::span<const std::size_t> columns,
                     std::span<const std::uint32_t> rank_counts,
                     std::vector<std::uint32_t>& order) {
  std::vector<std::uint32_t> sorted(order.size());
  std::vector<std::uint32_t> starts;
  for (std::size_t k = columns.size(); k-- > 0;) {
    const std::size_t column = columns[k];
    starts.assign(std::size_t{rank_counts[column]} + 1, 0);
    for (const std::uint32_t row : order)
      ++starts[std::size_t{table.rank(row, column)} + 1];
    for (std::size_t r = 1; r < starts.size(); ++r)
      starts[r] += starts[r - 1];
    for (const std::uint32_t row : order)
      sorted[starts[table.rank(row, column)]++] = row;
    order.swap(sorted);
  }
}

std::vector<std::string> projection_variables(const ParsedQuery& query) {
  std::vector<std::string> names;
  for (const FindElement& element : find_elements(query.find_spec))
    names.push_back(element.variable());
  names.insert(names.end(), query.with_vars.begin(), query.with_vars.end());
  return names;
}

bool same_tuple(const ProjectedTuples& table, std::uint32_t a, std::uint32_t b) {
  for (std::size_t c = 0; c < table.width; ++c) {
    if (table.rank(a, c) != table.rank(b, c)) return false;
  }
  return true;
}

bool is_aggregate(const FindElement& element) {
  return std::holds_alternative<FindElement::Aggregate>(element.node);
}

// The rows read at the projection's variables, their distinct tuples in order. The values are
// borrowed from `rows`.
std::expected<ProjectedTuples, QueryEngineError> collect_tuples(
    const ParsedQuery& query, std::span<const Row> rows, const VariableTable& variables,
    std::vector<std::uint32_t>& rank_counts) {
  const std::vector<std::string> names = projection_variables(query);
  std::vector<std::optional<VarId>> ids;
  ids.reserve(names.size());
  for (const std::string& name : names)
    ids.push_back(variables.find(name));
  ProjectedTuples table;
  table.width = ids.size();
  table.values.reserve(rows.size() * ids.size());
  table.kinds.reserve(rows.size() * ids.size());
  table.slots.reserve(rows.size() * ids.size());
  for (const Row& row : rows) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const DatomValue* value = ids[i] ? row.get(*ids[i]) : nullptr;
      if (value == nullptr) return std::unexpected(QueryEngineError::unbound_variable(names[i]));
      table.values.push_back(value);
      table.kinds.push_back(value->kind());
      table.slots.push_back(db::is_referenced_kind(value->kind()) ? 0 : db::scalar_slot(*value));
    }
  }
  table.ranks.resize(table.values.size());
  rank_counts.assign(table.width, 0);
  std::vector<std::uint32_t> order(rows.size());
  std::iota(order.begin(), order.end(), 0u);
  for (std::size_t c = 0; c < table.width; ++c)
    rank_counts[c] = rank_column(table, rows.size(), c);
  std::vector<std::size_t> columns(table.width);
  std::iota(columns.begin(), columns.end(), std::size_t{0});
  if (rows.size() > 1) sort_by_columns(table, columns, rank_counts, order);
  for (const std::uint32_t row : order) {
    if (table.order.empty() || !same_tuple(table, table.order.back(), row))
      table.order.push_back(row);
  }
  return table;
}

// The aggregates answered from the group without gathering its values: a count, and the least
// or greatest of values that are all longs (no seal to refuse, nothing to compare across kinds).
// Absent for anything else.
std::optional<AggregateResult> direct_aggregate(const FindElement::Aggregate& aggregate,
                                                const ProjectedTuples& tuples,
                                                std::span<const std::uint32_t> group,
                                                std::size_t column) {
  if (aggregate.count) return std::nullopt;
  if (aggregate.name == "count")
    return AggregateResult::scalar(DatomValue::long_value(static_cast<std::int64_t>(group.size())));
  const bool greatest = aggregate.name == "max";
  if (!greatest && aggregate.name != "min") return std::nullopt;
  // Slots of longs order as the longs do.
  std::uint32_t best = group.front();
  for (const std::uint32_t member : group) {
    const std::size_t at = std::size_t{member} * tuples.width + column;
    if (tuples.kinds[at] != core::DatomKind::Long) return std::nullopt;
    const std::uint64_t x = tuples.slots[at];
    const std::uint64_t y = tuples.slots[std::size_t{best} * tuples.width + column];
    if (greatest ? x > y : x < y) best = member;
  }
  return AggregateResult::scalar(tuples.at(best, column));
}

std::expected<std::vector<CellRow>, QueryEngineError> aggregate_cells(
    std::span<const FindElement> elements, const ProjectedTuples& tuples,
    std::span<const std::uint32_t> rank_counts) {
  std::vector<std::size_t> key_positions;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (!is_aggregate(elements[i])) key_positions.push_back(i);
  }
  // Groups in key order, each with its members in tuple order: a stable sort of the tuples
  // by their key. Keys leading the tuples come in order already.
  std::vector<std::uint32_t> members = tuples.order;
  const bool keys_lead =
      std::ranges::equal(key_positions, std::views::iota(std::size_t{0}, key_positions.size()));
  if (!keys_lead) sort_by_columns(tuples, key_positions, rank_counts, members);
  const auto same_key = [&](std::uint32_t a, std::uint32_t b) {
    return std::ranges::all_of(
        key_positions, [&](std::size_t c) { return tuples.rank(a, c) == tuples.rank(b, c); });
  };
  std::vector<CellRow> cells;
  std::vector<DatomValue> values;
  for (std::size_t begin = 0; begin < members.size();) {
    std::size_t end = begin + 1;
    while (end < members.size() && same_key(members[begin], members[end]))
      ++end;
    const std::span<const std::uint32_t> group(members.data() + begin, end - begin);
    CellRow row;
    for (std::size_t i = 0; i < elements.size(); ++i) {
      const auto* aggregate = std::get_if<FindElement::Aggregate>(&elements[i].node);
      if (aggregate == nullptr) {
        row.emplace_back(tuples.at(group.front(), i));
        continue;
      }
      if (auto direct = direct_aggregate(*aggregate, tuples, group, i)) {
        row.emplace_back(*std::move(direct));
        continue;
      }
      values.clear();
      values.reserve(group.size());
      for (const std::uint32_t member : group)
        values.push_back(tuples.at(member, i));
      auto result = apply_aggregate(aggregate->name, aggregate->count, values);
      if (!result) return std::unexpected(std::move(result.error()));
      row.emplace_back(*std::move(result));
    }
    cells.push_back(std::move(row));
    begin = end;
  }
  return cells;
}

// The cells of a grouped projection made in one pass over the rows, with a running aggregate
// per group and aggregate element, without a tuple set: for rows known to be distinct, each
// binding nothing but projected variables, so that every row is a tuple of its own. Absent when
// that cannot answer what the tuple set would: an aggregate with no running form, or values a
// running aggregate cannot take (see RunningAggregate). Fails with UnboundVariable for the
// first row lacking a projected variable, as collect_tuples does.
std::optional<std::expected<std::vector<CellRow>, QueryEngineError>> stream_groups(
    const ParsedQuery& query, std::span<const Row> rows, const VariableTable& variables) {
  const std::span<const FindElement> elements = find_elements(query.find_spec);
  const std::vector<std::string> names = projection_variables(query);
  std::vector<std::optional<VarId>> ids;
  std::vector<bool> projected(variables.size(), false);
  for (const std::string& name : names) {
    ids.push_back(variables.find(name));
    if (ids.back() && *ids.back() < projected.size()) projected[*ids.back()] = true;
  }
  std::vector<VarId> others;
  for (std::size_t id = 0; id < projected.size(); ++id) {
    if (!projected[id]) others.push_back(static_cast<VarId>(id));
  }
  std::optional<detail::GroupedElements> split = detail::grouped_elements(elements);
  if (!split) return std::nullopt;
  const std::vector<std::size_t>& keys = split->keys;
  const std::vector<std::size_t>& aggregated = split->aggregated;
  const std::vector<RunningAggregate>& fresh = split->fresh;
  std::vector<DistinctValues> key_values;
  for (std::size_t k = 0; k < keys.size(); ++k)
    key_values.emplace_back(64);
  GroupTable table(std::max<std::size_t>(keys.size(), 1));
  // Per group: its first row, the ids of its key values, its running aggregates.
  std::vector<std::uint32_t> first_rows;
  std::vector<std::uint32_t> group_keys;
  std::vector<RunningAggregate> running;
  std::vector<const DatomValue*> tuple(ids.size());
  std::vector<std::uint32_t> key_ids(keys.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const Row& row = rows[r];
    for (std::size_t i = 0; i < ids.size(); ++i) {
      tuple[i] = ids[i] ? row.get(*ids[i]) : nullptr;
      if (tuple[i] == nullptr) return std::unexpected(QueryEngineError::unbound_variable(names[i]));
    }
    if (std::ranges::any_of(others, [&](VarId id) { return row.binds(id); })) return std::nullopt;
    for (std::size_t k = 0; k < keys.size(); ++k)
      key_ids[k] = key_values[k].id(tuple[keys[k]]);
    std::uint32_t group = 0;
    if (keys.size() == 1) {
      group = key_ids[0];
    } else if (keys.size() > 1) {
      group = table.group(key_ids);
    }
    if (group == first_rows.size()) {
      first_rows.push_back(static_cast<std::uint32_t>(r));
      group_keys.insert(group_keys.end(), key_ids.begin(), key_ids.end());
      running.insert(running.end(), fresh.begin(), fresh.end());
    }
    RunningAggregate* accumulators = running.data() + std::size_t{group} * fresh.size();
    for (std::size_t a = 0; a < aggregated.size(); ++a) {
      if (!accumulators[a].add(*tuple[aggregated[a]])) return std::nullopt;
    }
  }
  const std::vector<std::uint32_t> order =
      groups_in_key_order(key_values, group_keys, first_rows.size());
  std::vector<CellRow> cells;
  cells.reserve(order.size());
  for (const std::uint32_t g : order) {
    const Row& first = rows[first_rows[g]];
    CellRow row;
    std::size_t a = 0;
    for (std::size_t i = 0; i < elements.size(); ++i) {
      if (is_aggregate(elements[i])) {
        row.emplace_back(running[std::size_t{g} * fresh.size() + a++].result());
      } else {
        row.emplace_back(*first.get(*ids[i]));
      }
    }
    cells.push_back(std::move(row));
  }
  return cells;
}

// A pull element's pattern, parsed on first use, and the puller every row after it shares.
struct ElementPull {
  std::shared_ptr<const PullPattern> parsed;
  std::unique_ptr<EntityPuller> puller;
};

// The entity a pull element's value names, if it names one.
std::optional<std::uint64_t> pulled_entity(const DatomValue& value) {
  if (value.is(core::DatomKind::Ref)) return value.as_ref().value;
  if (value.is(core::DatomKind::Long) && value.as_long() >= 0)
    return static_cast<std::uint64_t>(value.as_long());
  return std::nullopt;
}

std::expected<EdnValue, QueryEngineError> render_pull(const db::Db& db,
                                                      const FindElement::Pull& element,
                                                      const DatomValue& value,
                                                      const ProtectionView& view,
                                                      ElementPull& state) {
  const std::optional<std::uint64_t> pulled = pulled_entity(value);
  if (!pulled) {
    return std::unexpected(QueryEngineError::type("pull requires an entity-valued variable"));
  }
  const std::uint64_t entity = *pulled;
  if (!state.parsed) {
    auto pattern = parse_pull_pattern(db, element.pattern);
    if (!pattern) return std::unexpected(std::move(pattern).error());
    state.parsed = std::make_shared<const PullPattern>(std::move(*pattern));
    state.puller = std::make_unique<EntityPuller>(db, view);
  }
  return state.puller->pull(state.parsed, entity);
}

EdnValue render_aggregate(const db::Db& db, const AggregateResult& result) {
  if (const auto* scalar = std::get_if<AggregateResult::Scalar>(&result.node))
    return value_to_edn(db, scalar->value);
  const bool is_set = std::holds_alternative<AggregateResult::Set>(result.node);
  const auto& values = is_set ? std::get<AggregateResult::Set>(result.node).values
                              : std::get<AggregateResult::Vector>(result.node).values;
  std::vector<EdnValue> members;
  members.reserve(values.size());
  for (const DatomValue& value : values)
    members.push_back(value_to_edn(db, value));
  if (!is_set) return EdnValue::vector(std::move(members));
  // Distinct typed values may render alike (two sealed values both redacted): the set keeps
  // one of each rendering.
  std::ranges::sort(
      members, [](const EdnValue& a, const EdnValue& b) { return core::edn_value_cmp(a, b) < 0; });
  const auto dropped = std::ranges::unique(members);
  members.erase(dropped.begin(), dropped.end());
  return EdnValue::set(std::move(members));
}

std::expected<EdnValue, QueryEngineError> render_cell(const db::Db& db, const FindElement& element,
                                                      const DatomValue& value,
                                                      const ProtectionView& view,
                                                      ElementPull& pull_state) {
  if (const auto* pull_element = std::get_if<FindElement::Pull>(&element.node))
    return render_pull(db, *pull_element, value, view, pull_state);
  return value_to_edn(db, value);
}

std::expected<EdnValue, QueryEngineError> render_cell(const db::Db& db, const FindElement& element,
                                                      const Cell& cell, const ProtectionView& view,
                                                      ElementPull& pull_state) {
  if (const auto* result = std::get_if<AggregateResult>(&cell))
    return render_aggregate(db, *result);
  return render_cell(db, element, std::get<DatomValue>(cell), view, pull_state);
}

const DatomValue* cell_value(const DatomValue& value) {
  return &value;
}
const DatomValue* cell_value(const Cell& cell) {
  return std::get_if<DatomValue>(&cell);
}

// Before row `r` of `count` is pulled, the rows after it start loading what their pulls will
// need, each a stage further the nearer it is (a hint: no result depends on it). `cell_at(row)`
// is the element's cell in that row.
template <class CellAt>
void look_ahead_rows(ElementPull& state, std::size_t r, std::size_t count, CellAt cell_at) {
  if (!state.puller) return;
  constexpr std::size_t kRowsAhead = 3;
  for (std::size_t d = 1; d <= kRowsAhead && r + d < count; ++d) {
    const auto* value = cell_value(cell_at(r + d));
    if (value == nullptr) continue;
    if (const auto entity = pulled_entity(*value))
      state.puller->look_ahead(state.parsed, *entity, static_cast<int>(d));
  }
}

bool result_row_less(const EdnValue& a, const EdnValue& b) {
  // Rows of longs side by side (ids, counts) are ordered here as the general walk orders them:
  // pair by pair, each pair by its numbers.
  if (a.is(core::EdnKind::Vector) && b.is(core::EdnKind::Vector) &&
      a.items().size() == b.items().size()) {
    const std::span<const EdnValue> x = a.items();
    const std::span<const EdnValue> y = b.items();
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (!x[i].is(core::EdnKind::Long) || !y[i].is(core::EdnKind::Long)) break;
      if (x[i].as_long() != y[i].as_long()) return x[i].as_long() < y[i].as_long();
      if (i + 1 == x.size()) return false;
    }
  }
  return core::edn_value_cmp(a, b) < 0;
}

// A result's rendered rows, in the order made, with the sort keys of all of them once a row is
// found to order before the one made before it (absent while they are in order).
struct RenderedRows {
  std::vector<EdnValue> rows;
  std::unique_ptr<EdnSortKeys> keys;
  // When present (rows shown as vectors), the block that makes the rows' vectors and then holds
  // the result's own.
  std::unique_ptr<core::EdnBlockBuilder> block;

  // Takes the next row: rows out of order get their sort keys made while they are fresh.
  void add(EdnValue row) {
    rows.push_back(std::move(row));
    if (keys) {
      keys->add(rows.back());
    } else if (rows.size() > 1 && result_row_less(rows.back(), rows[rows.size() - 2])) {
      keys = std::make_unique<EdnSortKeys>();
      for (const EdnValue& made : rows)
        keys->add(made);
    }
  }
};

// No cell is rendered from an earlier one.
constexpr auto kNoRenderedBefore = [](std::size_t, std::size_t) -> std::optional<EdnValue>* {
  return nullptr;
};

// The result's rows, `count` of them, each rendered straight into the value the result holds
// for it: a vector of its elements for a relation or a tuple, its one element for a collection
// or a scalar. `cell_of(row, element)` is the row's plain value or aggregate result;
// `rendered_before(row, element)`, when not null, is where the rendering of a cell equal to it is
// kept, for the next such cell to share.
template <class CellOf, class RenderedBefore>
std::expected<RenderedRows, QueryEngineError> render_rows(
    QueryShape shape, std::span<const FindElement> elements, std::size_t count, CellOf cell_of,
    RenderedBefore rendered_before, const db::Db* db, const ProtectionView& view) {
  RenderedRows rendered;
  std::vector<EdnValue>& rows = rendered.rows;
  if (count == 0) return rendered;
  if (db == nullptr && !elements.empty())
    return std::unexpected(QueryEngineError::unknown_source("$"));
  const bool as_vectors = shape == QueryShape::Relation || shape == QueryShape::Tuple;
  const bool pulls_maps = std::ranges::any_of(elements, [](const FindElement& element) {
    return std::holds_alternative<FindElement::Pull>(element.node);
  });
  // The rows of one result are made and dropped together: their vectors share one block, which
  // lends them (no reference counting) when they hold pulled maps, many and made alike.
  if (as_vectors) rendered.block = std::make_unique<core::EdnBlockBuilder>(pulls_maps);
  rows.reserve(count);
  std::vector<ElementPull> pulls(elements.size());
  std::vector<EdnValue> row;
  row.reserve(elements.size());
  for (std::size_t r = 0; r < count; ++r) {
    for (std::size_t i = 0; i < elements.size(); ++i) {
      std::optional<EdnValue>* kept = rendered_before(r, i);
      if (kept != nullptr && kept->has_value()) {
        row.push_back(**kept);
        continue;
      }
      look_ahead_rows(pulls[i], r, count,
                      [&](std::size_t ahead) -> decltype(auto) { return cell_of(ahead, i); });
      auto value = render_cell(*db, elements[i], cell_of(r, i), view, pulls[i]);
      if (!value) return std::unexpected(std::move(value.error()));
      if (kept != nullptr) kept->emplace(*value);
      row.push_back(*std::move(value));
    }
    if (rendered.block) {
      rendered.add(rendered.block->vector(row));
    } else {
      rendered.add(std::move(row.front()));
    }
    row.clear();
  }
  return rendered;
}

// The result of the rows; values lent by the rows' block are copied, so that the result holds
// references of its own.
EdnValue shape_result(QueryShape shape, RenderedRows& rendered) {
  std::vector<EdnValue>& rows = rendered.rows;
  switch (shape) {
    case QueryShape::Relation:
    case QueryShape::Collection:
      if (rendered.block) {
        const EdnValue lent = rendered.block->vector(rows);
        return EdnValue(lent);
      }
      return EdnValue::vector(std::move(rows));
    case QueryShape::Tuple:
    case QueryShape::Scalar:
      if (rows.empty()) return EdnValue::nil();
      return rendered.block ? EdnValue(std::as_const(rows.front())) : std::move(rows.front());
  }
  return EdnValue::nil();
}

// The rendered rows sorted by EDN order (stable) and packed into the find spec's shape.
std::expected<EdnValue, QueryEngineError> finish_result(
    QueryShape shape, std::expected<RenderedRows, QueryEngineError> rendered) {
  if (!rendered) return std::unexpected(std::move(rendered.error()));
  if (rendered->keys) rendered->keys->sort(rendered->rows);
  return shape_result(shape, *rendered);
}

}  // namespace

std::expected<EdnValue, QueryEngineError> project_result(
    const ParsedQuery& query, std::span<const Row> rows, const VariableTable& table,
    const db::Db* db, const ProtectionView& view, bool rows_distinct) {
  const std::span<const FindElement> elements = find_elements(query.find_spec);
  const QueryShape shape = query.find_spec.shape;
  const bool grouped_query = std::ranges::any_of(elements, is_aggregate);
  std::optional<std::expected<std::vector<CellRow>, QueryEngineError>> streamed;
  if (grouped_query && rows_distinct) streamed = stream_groups(query, rows, table);
  std::vector<std::uint32_t> rank_counts;
  std::expected<ProjectedTuples, QueryEngineError> tuples;
  if (!streamed) {
    tuples = collect_tuples(query, rows, table, rank_counts);
    if (!tuples) return std::unexpected(tuples.error());
  }
  if (grouped_query) {
    auto grouped =
        streamed ? *std::move(streamed) : aggregate_cells(elements, *tuples, rank_counts);
    if (!grouped) return std::unexpected(std::move(grouped.error()));
    return detail::project_cells(query, *grouped, db, view);
  }
  // Texts and the other values held by reference are rendered once per column and rank (equal
  // values have equal ranks): the rows that hold one again share its rendering. A column's
  // renderings are made room for when it first shows such a value.
  std::vector<std::vector<std::optional<EdnValue>>> by_rank(elements.size());
  auto rendered_before = [&](std::size_t r, std::size_t i) -> std::optional<EdnValue>* {
    const std::uint32_t row = tuples->order[r];
    if (!db::is_referenced_kind(tuples->kinds[row * tuples->width + i]) ||
        !std::holds_alternative<FindElement::Variable>(elements[i].node)) {
      return nullptr;
    }
    if (by_rank[i].empty()) by_rank[i].resize(rank_counts[i]);
    return &by_rank[i][tuples->rank(row, i)];
  };
  auto rendered = render_rows(
      shape, elements, tuples->order.size(),
      [&](std::size_t r, std::size_t i) -> const DatomValue& {
        return tuples->at(tuples->order[r], i);
      },
      rendered_before, db, view);
  return finish_result(shape, std::move(rendered));
}

namespace detail {

std::expected<EdnValue, QueryEngineError> project_cells(const ParsedQuery& query,
                                                        std::span<const CellRow> cells,
                                                        const db::Db* db,
                                                        const ProtectionView& view) {
  const QueryShape shape = query.find_spec.shape;
  auto rendered = render_rows(
      shape, find_elements(query.find_spec), cells.size(),
      [&](std::size_t r, std::size_t i) -> const Cell& { return cells[r][i]; }, kNoRenderedBefore,
      db, view);
  return finish_result(shape, std::move(rendered));
}

}  // namespace detail

}  // namespace tavoro::query
