#include "driver/grouped_matches.hpp"

#include <algorithm>
#include <numeric>
#include <string>
#include <variant>

namespace tavoro::query::detail {

GroupedMatches::GroupedMatches(std::vector<std::optional<VarId>> ids, std::vector<std::size_t> keys,
                               std::vector<std::size_t> aggregated,
                               std::vector<RunningAggregate> fresh, std::size_t variables)
    : ids_(std::move(ids)),
      keys_(std::move(keys)),
      aggregated_(std::move(aggregated)),
      fresh_(std::move(fresh)),
      variables_(variables),
      table_(std::max<std::size_t>(keys_.size(), 1)),
      key_ids_(keys_.size()) {}

std::unique_ptr<GroupedMatches> GroupedMatches::offer(const ParsedQuery& query,
                                                      const VariableTable& table) {
  const std::span<const FindElement> elements = find_elements(query.find_spec);
  std::vector<std::optional<VarId>> ids;
  std::vector<std::size_t> keys;
  std::vector<std::size_t> aggregated;
  std::vector<RunningAggregate> fresh;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    ids.push_back(table.find(elements[i].variable()));
    const auto* aggregate = std::get_if<FindElement::Aggregate>(&elements[i].node);
    if (aggregate == nullptr) {
      keys.push_back(i);
      continue;
    }
    auto running = RunningAggregate::of(aggregate->name, aggregate->count);
    if (!running) return nullptr;
    aggregated.push_back(i);
    fresh.push_back(*running);
  }
  if (aggregated.empty()) return nullptr;
  for (const std::string& name : query.with_vars)
    ids.push_back(table.find(name));
  return std::unique_ptr<GroupedMatches>(new GroupedMatches(
      std::move(ids), std::move(keys), std::move(aggregated), std::move(fresh), table.size()));
}

bool GroupedMatches::begin(std::span<const Row> rows, std::span<const MatchBind> binds) {
  // A variable lacking from the matches fails the projection, and one bound beside the
  // projected ones may make equal tuples of distinct matches: both are left to the rows.
  sources_.clear();
  std::vector<bool> projected(std::max<std::size_t>(variables_, rows.front().width()), false);
  for (const std::optional<VarId>& id : ids_) {
    if (!id || *id >= projected.size()) return false;
    projected[*id] = true;
  }
  for (std::size_t id = 0; id < projected.size(); ++id) {
    if (!projected[id] && rows.front().binds(static_cast<VarId>(id))) return false;
  }
  for (const MatchBind& bind : binds) {
    if (bind.var >= projected.size() || !projected[bind.var]) return false;
  }
  for (const std::optional<VarId>& id : ids_) {
    if (rows.front().binds(*id)) {
      sources_.push_back({*id, PatternPosition::V, false});
      continue;
    }
    const auto bound = std::ranges::find(binds, *id, &MatchBind::var);
    if (bound == binds.end()) return false;
    sources_.push_back({std::nullopt, bound->position, bound->first});
  }
  // A scan given up part way may have left groups: they are dropped.
  rows_ = rows;
  key_values_.clear();
  for (std::size_t k = 0; k < keys_.size(); ++k)
    key_values_.emplace_back(64);
  table_ = GroupTable(std::max<std::size_t>(keys_.size(), 1));
  group_keys_.clear();
  running_.clear();
  groups_ = 0;
  key_lines_.assign(keys_.size(), {});
  lone_datom_key_ = keys_.size() == 1 && !sources_[keys_[0]].row_var;
  feeds_.clear();
  for (std::size_t a = 0; a < aggregated_.size(); ++a) {
    const Source& source = sources_[aggregated_[a]];
    feeds_.push_back({fresh_[a].counts_only(),
                      !source.row_var && source.position == PatternPosition::V, source.first});
  }
  return true;
}

std::uint32_t GroupedMatches::key_id(DistinctValues& values, const Source& source, const Row& row,
                                     const db::IndexEntry& entry) {
  if (source.row_var) return values.id(row.get(*source.row_var));
  // A referenced value is held by the index as long as the database lives.
  if (source.position == PatternPosition::V && entry.referenced())
    return values.id(&entry.held_value());
  return values.id_of_copy(match_component(entry, source.position));
}

namespace {

// The kind and the slot of the component at `position` of a datom.
inline std::pair<core::DatomKind, std::uint64_t> component_slot(const db::IndexEntry& entry,
                                                                PatternPosition position) noexcept {
  switch (position) {
    case PatternPosition::V:
      return {entry.kind(), entry.slot()};
    case PatternPosition::E:
      return {core::DatomKind::Ref, entry.e().value};
    case PatternPosition::A:
      return {core::DatomKind::Ref, entry.a().value};
    case PatternPosition::Tx:
      return {core::DatomKind::Ref, entry.tx().value};
    case PatternPosition::Added:
      break;
  }
  return {core::DatomKind::Bool, entry.added() ? 1 : 0};
}

}  // namespace

bool GroupedMatches::add(RunningAggregate& aggregate, const Source& source, const Row& row,
                         const db::IndexEntry& entry) {
  if (source.row_var) return aggregate.add(*row.get(*source.row_var));
  if (source.position == PatternPosition::V && entry.referenced())
    return aggregate.add(entry.held_value());
  return aggregate.add_copy(match_component(entry, source.position));
}

std::uint32_t GroupedMatches::datom_key_id(std::size_t k, const Source& source, const Row& row,
                                           const db::IndexEntry& entry) {
  const auto [kind, word] = component_slot(entry, source.position);
  KeyLine& line = key_lines_[k][(word * 0x9e3779b97f4a7c15ull) >> kKeyLineShift];
  if (!line.used || line.word != word || line.kind != kind)
    line = {word, kind, true, key_id(key_values_[k], source, row, entry)};
  return line.id;
}

void GroupedMatches::start_group() {
  ++groups_;
  group_keys_.insert(group_keys_.end(), key_ids_.begin(), key_ids_.end());
  running_.insert(running_.end(), fresh_.begin(), fresh_.end());
}

RunningAggregate* GroupedMatches::group_aggregates(std::uint32_t group) {
  if (group == groups_) start_group();
  return running_.data() + std::size_t{group} * fresh_.size();
}

bool GroupedMatches::add_match(RunningAggregate* accumulators, const Row& row,
                               const db::IndexEntry& first, const db::IndexEntry& last) {
  for (std::size_t a = 0; a < aggregated_.size(); ++a) {
    RunningAggregate& aggregate = accumulators[a];
    // Counts, and extremes of longs in datoms, the usual aggregates, are taken inline.
    if (aggregate.counts_only()) {
      aggregate.count_one();
      continue;
    }
    const Source& source = sources_[aggregated_[a]];
    const db::IndexEntry& entry = source.first ? first : last;
    const bool long_slot = !source.row_var && source.position == PatternPosition::V &&
                           entry.kind() == core::DatomKind::Long;
    const bool added =
        long_slot ? aggregate.add_long_slot(entry.slot()) : add(aggregate, source, row, entry);
    if (!added) return false;
  }
  return true;
}

bool GroupedMatches::take(std::size_t row_number, const db::IndexEntry& first,
                          const db::IndexEntry& last) {
  const Row& row = rows_[row_number];
  for (std::size_t k = 0; k < keys_.size(); ++k) {
    const Source& source = sources_[keys_[k]];
    key_ids_[k] = source.row_var ? key_values_[k].id(row.get(*source.row_var))
                                 : datom_key_id(k, source, row, source.first ? first : last);
  }
  std::uint32_t group = 0;
  if (keys_.size() == 1) {
    group = key_ids_[0];
  } else if (keys_.size() > 1) {
    group = table_.group(key_ids_);
  }
  return add_match(group_aggregates(group), row, first, last);
}

bool GroupedMatches::take_all(std::size_t row_number, std::span<const JoinedMatch> matches) {
  if (!lone_datom_key_) return MatchSink::take_all(row_number, matches);
  // The key's id is the group, and counts and extremes of longs are taken in place.
  const Row& row = rows_[row_number];
  const Source& key = sources_[keys_[0]];
  const bool key_first = key.first;
  const PatternPosition key_position = key.position;
  KeyLine* const lines = key_lines_[0].data();
  const std::size_t width = fresh_.size();
  const Feed* const feeds = feeds_.data();
  for (const JoinedMatch& match : matches) {
    const db::IndexEntry& at = key_first ? *match.first : *match.last;
    const auto [kind, word] = component_slot(at, key_position);
    KeyLine& line = lines[(word * 0x9e3779b97f4a7c15ull) >> kKeyLineShift];
    if (!line.used || line.word != word || line.kind != kind) [[unlikely]]
      line = {word, kind, true, key_id(key_values_[0], key, row, at)};
    const std::uint32_t group = line.id;
    if (group == groups_) [[unlikely]] {
      key_ids_[0] = group;
      start_group();
    }
    RunningAggregate* const accumulators = running_.data() + std::size_t{group} * width;
    for (std::size_t a = 0; a < width; ++a) {
      const Feed feed = feeds[a];
      if (feed.count) {
        accumulators[a].count_one();
        continue;
      }
      const db::IndexEntry& entry = feed.first ? *match.first : *match.last;
      const bool added = feed.long_v && entry.kind() == core::DatomKind::Long
                             ? accumulators[a].add_long_slot(entry.slot())
                             : add(accumulators[a], sources_[aggregated_[a]], row, entry);
      if (!added) return false;
    }
  }
  return true;
}

std::vector<CellRow> GroupedMatches::cells() const {
  const std::size_t width = keys_.size();
  const std::vector<std::uint32_t> order = groups_in_key_order(key_values_, group_keys_, groups_);
  std::vector<CellRow> cells;
  cells.reserve(order.size());
  for (const std::uint32_t g : order) {
    CellRow row;
    std::size_t k = 0;
    std::size_t a = 0;
    for (std::size_t i = 0; i < keys_.size() + aggregated_.size(); ++i) {
      if (k < keys_.size() && keys_[k] == i) {
        row.emplace_back(*key_values_[k].distinct()[group_keys_[std::size_t{g} * width + k]]);
        ++k;
      } else {
        row.emplace_back(running_[std::size_t{g} * fresh_.size() + a++].result());
      }
    }
    cells.push_back(std::move(row));
  }
  return cells;
}

}  // namespace tavoro::query::detail
