#include "tavoro/query/projection.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "exec/value_hash.hpp"
#include "tavoro/query/aggregate/aggregate.hpp"
#include "tavoro/query/exec/call_args.hpp"
#include "tavoro/query/pull/pull.hpp"
#include "tavoro/query/query_values.hpp"

namespace tavoro::query {
namespace {

using core::DatomValue;
using core::EdnValue;
using Tuple = std::vector<DatomValue>;

// Element by element, then by length: a tuple that is a prefix of another orders first.
struct TupleLess {
  bool operator()(const Tuple& a, const Tuple& b) const noexcept {
    return std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end(),
                                                  [](const DatomValue& x, const DatomValue& y) {
                                                    return core::datom_value_cmp(x, y);
                                                  }) < 0;
  }
};

// Distinct tuples in TupleLess order: a sorted vector, built by one sort instead of a tree of
// nodes.
using TupleSet = std::vector<Tuple>;

// One find element's contribution to a result row before rendering: a plain value, or an
// aggregate's result.
using Cell = std::variant<DatomValue, AggregateResult>;
using CellRow = std::vector<Cell>;

// The rank of each tuple's value at `column` among the column's values, in value order (equal
// values share a rank): values are told apart once through a hash table, and only the distinct
// ones are compared.
std::vector<std::uint32_t> column_ranks(const TupleSet& tuples, std::size_t column) {
  struct Hash {
    std::size_t operator()(const DatomValue* v) const noexcept {
      return detail::datom_value_hash(*v);
    }
  };
  struct Eq {
    bool operator()(const DatomValue* a, const DatomValue* b) const noexcept { return *a == *b; }
  };
  std::unordered_map<const DatomValue*, std::uint32_t, Hash, Eq> ids;
  std::vector<const DatomValue*> distinct;
  std::vector<std::uint32_t> row_ids(tuples.size());
  for (std::size_t i = 0; i < tuples.size(); ++i) {
    const DatomValue* value = &tuples[i][column];
    const auto [it, added] = ids.try_emplace(value, static_cast<std::uint32_t>(distinct.size()));
    if (added) distinct.push_back(value);
    row_ids[i] = it->second;
  }
  std::vector<std::uint32_t> order(distinct.size());
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return core::datom_value_cmp(*distinct[a], *distinct[b]) < 0;
  });
  std::vector<std::uint32_t> rank(distinct.size());
  std::uint32_t next = 0;
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i > 0 && core::datom_value_cmp(*distinct[order[i - 1]], *distinct[order[i]]) < 0) ++next;
    rank[order[i]] = next;
  }
  for (std::uint32_t& id : row_ids)
    id = rank[id];
  return row_ids;
}

// Sorts tuples of one width into TupleLess order by comparing the ranks of their values.
void sort_tuples(TupleSet& tuples) {
  if (tuples.size() < 2) return;
  const std::size_t width = tuples.front().size();
  std::vector<std::uint32_t> ranks(tuples.size() * width);
  for (std::size_t c = 0; c < width; ++c) {
    const std::vector<std::uint32_t> column = column_ranks(tuples, c);
    for (std::size_t i = 0; i < tuples.size(); ++i)
      ranks[i * width + c] = column[i];
  }
  std::vector<std::uint32_t> order(tuples.size());
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    const std::uint32_t* x = ranks.data() + std::size_t{a} * width;
    const std::uint32_t* y = ranks.data() + std::size_t{b} * width;
    return std::lexicographical_compare(x, x + width, y, y + width);
  });
  TupleSet sorted;
  sorted.reserve(tuples.size());
  for (const std::uint32_t i : order)
    sorted.push_back(std::move(tuples[i]));
  tuples = std::move(sorted);
}

std::vector<std::string> projection_variables(const ParsedQuery& query) {
  std::vector<std::string> names;
  for (const FindElement& element : find_elements(query.find_spec))
    names.push_back(element.variable());
  names.insert(names.end(), query.with_vars.begin(), query.with_vars.end());
  return names;
}

std::expected<TupleSet, QueryEngineError> collect_tuples(const ParsedQuery& query,
                                                         std::span<const Row> rows,
                                                         const VariableTable& table) {
  const std::vector<std::string> names = projection_variables(query);
  std::vector<std::optional<VarId>> ids;
  ids.reserve(names.size());
  for (const std::string& name : names)
    ids.push_back(table.find(name));
  TupleSet tuples;
  tuples.reserve(rows.size());
  for (const Row& row : rows) {
    Tuple& tuple = tuples.emplace_back();
    tuple.reserve(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const DatomValue* value = ids[i] ? row.get(*ids[i]) : nullptr;
      if (value == nullptr) return std::unexpected(QueryEngineError::unbound_variable(names[i]));
      tuple.push_back(*value);
    }
  }
  sort_tuples(tuples);
  const auto dropped = std::unique(tuples.begin(), tuples.end());
  tuples.erase(dropped, tuples.end());
  return tuples;
}

bool is_aggregate(const FindElement& element) {
  return std::holds_alternative<FindElement::Aggregate>(element.node);
}

std::vector<CellRow> plain_cells(const TupleSet& tuples, std::size_t width) {
  std::vector<CellRow> cells;
  cells.reserve(tuples.size());
  for (const Tuple& tuple : tuples)
    cells.emplace_back(tuple.begin(), tuple.begin() + width);
  return cells;
}

std::expected<std::vector<CellRow>, QueryEngineError> aggregate_cells(
    std::span<const FindElement> elements, const TupleSet& tuples) {
  std::vector<std::size_t> key_positions;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (!is_aggregate(elements[i])) key_positions.push_back(i);
  }
  // Groups in key order, each with its members in tuple order: a stable sort of the tuples
  // by their key.
  std::vector<std::pair<Tuple, const Tuple*>> keyed;
  keyed.reserve(tuples.size());
  for (const Tuple& tuple : tuples) {
    Tuple key;
    key.reserve(key_positions.size());
    for (std::size_t position : key_positions)
      key.push_back(tuple[position]);
    keyed.emplace_back(std::move(key), &tuple);
  }
  const auto key_less = [](const auto& a, const auto& b) { return TupleLess{}(a.first, b.first); };
  // Keys leading the tuples come in order already.
  if (!std::is_sorted(keyed.begin(), keyed.end(), key_less))
    std::stable_sort(keyed.begin(), keyed.end(), key_less);
  std::vector<std::vector<const Tuple*>> groups;
  for (std::size_t i = 0; i < keyed.size(); ++i) {
    if (i == 0 || TupleLess{}(keyed[i - 1].first, keyed[i].first)) groups.emplace_back();
    groups.back().push_back(keyed[i].second);
  }
  std::vector<CellRow> cells;
  for (const auto& members : groups) {
    CellRow row;
    for (std::size_t i = 0; i < elements.size(); ++i) {
      const auto* aggregate = std::get_if<FindElement::Aggregate>(&elements[i].node);
      if (aggregate == nullptr) {
        row.emplace_back((*members.front())[i]);
        continue;
      }
      std::vector<DatomValue> values;
      values.reserve(members.size());
      for (const Tuple* member : members)
        values.push_back((*member)[i]);
      auto result = apply_aggregate(aggregate->name, aggregate->count, values);
      if (!result) return std::unexpected(std::move(result.error()));
      row.emplace_back(*std::move(result));
    }
    cells.push_back(std::move(row));
  }
  return cells;
}

// The pull patterns of the find elements, each parsed on first use and shared by every row
// after it.
using PullPatterns = std::vector<std::shared_ptr<const PullPattern>>;

std::expected<EdnValue, QueryEngineError> render_pull(const db::Db& db,
                                                      const FindElement::Pull& element,
                                                      const DatomValue& value,
                                                      const ProtectionView& view,
                                                      std::shared_ptr<const PullPattern>& parsed) {
  std::uint64_t entity = 0;
  if (value.is(core::DatomKind::Ref)) {
    entity = value.as_ref().value;
  } else if (value.is(core::DatomKind::Long) && value.as_long() >= 0) {
    entity = static_cast<std::uint64_t>(value.as_long());
  } else {
    return std::unexpected(QueryEngineError::type("pull requires an entity-valued variable"));
  }
  if (!parsed) {
    auto pattern = parse_pull_pattern(db, element.pattern);
    if (!pattern) return std::unexpected(std::move(pattern).error());
    parsed = std::make_shared<const PullPattern>(std::move(*pattern));
  }
  return pull(db, parsed, entity, view);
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
                                                      const Cell& cell, const ProtectionView& view,
                                                      std::shared_ptr<const PullPattern>& parsed) {
  if (const auto* result = std::get_if<AggregateResult>(&cell))
    return render_aggregate(db, *result);
  const DatomValue& value = std::get<DatomValue>(cell);
  if (const auto* pull_element = std::get_if<FindElement::Pull>(&element.node))
    return render_pull(db, *pull_element, value, view, parsed);
  return value_to_edn(db, value);
}

using ResultRow = std::vector<EdnValue>;

std::expected<std::vector<ResultRow>, QueryEngineError> render_rows(
    std::span<const FindElement> elements, const std::vector<CellRow>& cells, const db::Db* db,
    const ProtectionView& view) {
  std::vector<ResultRow> rows;
  rows.reserve(cells.size());
  PullPatterns patterns(elements.size());
  for (const CellRow& cell_row : cells) {
    ResultRow row;
    row.reserve(cell_row.size());
    for (std::size_t i = 0; i < cell_row.size(); ++i) {
      if (db == nullptr) return std::unexpected(QueryEngineError::unknown_source("$"));
      auto value = render_cell(*db, elements[i], cell_row[i], view, patterns[i]);
      if (!value) return std::unexpected(std::move(value.error()));
      row.push_back(*std::move(value));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

bool result_row_less(const ResultRow& a, const ResultRow& b) {
  return std::lexicographical_compare_three_way(
             a.begin(), a.end(), b.begin(), b.end(),
             [](const EdnValue& x, const EdnValue& y) { return core::edn_value_cmp(x, y); }) < 0;
}

EdnValue shape_result(QueryShape shape, std::vector<ResultRow> rows) {
  switch (shape) {
    case QueryShape::Relation: {
      std::vector<EdnValue> out;
      out.reserve(rows.size());
      for (ResultRow& row : rows)
        out.push_back(EdnValue::vector(std::move(row)));
      return EdnValue::vector(std::move(out));
    }
    case QueryShape::Collection: {
      std::vector<EdnValue> out;
      out.reserve(rows.size());
      for (ResultRow& row : rows)
        out.push_back(std::move(row.front()));
      return EdnValue::vector(std::move(out));
    }
    case QueryShape::Tuple:
      return rows.empty() ? EdnValue::nil() : EdnValue::vector(std::move(rows.front()));
    case QueryShape::Scalar:
      return rows.empty() ? EdnValue::nil() : std::move(rows.front().front());
  }
  return EdnValue::nil();
}

}  // namespace

std::expected<EdnValue, QueryEngineError> project_result(const ParsedQuery& query,
                                                         std::span<const Row> rows,
                                                         const VariableTable& table,
                                                         const db::Db* db,
                                                         const ProtectionView& view) {
  const auto tuples = collect_tuples(query, rows, table);
  if (!tuples) return std::unexpected(tuples.error());
  const std::span<const FindElement> elements = find_elements(query.find_spec);
  std::vector<CellRow> cells;
  if (std::ranges::any_of(elements, is_aggregate)) {
    auto grouped = aggregate_cells(elements, *tuples);
    if (!grouped) return std::unexpected(std::move(grouped.error()));
    cells = *std::move(grouped);
  } else {
    cells = plain_cells(*tuples, elements.size());
  }
  auto rendered = render_rows(elements, cells, db, view);
  if (!rendered) return std::unexpected(std::move(rendered.error()));
  std::ranges::stable_sort(*rendered, result_row_less);
  return shape_result(query.find_spec.shape, *std::move(rendered));
}

}  // namespace tavoro::query
