/*
 * Feeds matches straight into the running aggregates of their groups. offer judges the query,
 * begin judges the rows and binds of one scan and resets the groups, take or take_all adds
 * matches, and cells reads the groups out in key order. Each key value becomes an id in its
 * column, and the ids become a group number that indexes flat arrays of keys, aggregates and match
 * counts. Numbers are given in order of first meeting, so one equal to groups_ means a new group.
 */
#include "driver/grouped_matches.hpp"

#include <algorithm>
#include <numeric>
#include <string>
#include <variant>

namespace tavoro::query::detail {

// The table's width is at least 1 even without keys, because GroupTable divides by it to find its
// size.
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
  std::optional<GroupedElements> split = grouped_elements(elements);
  if (!split || split->aggregated.empty()) return nullptr;
  std::vector<std::optional<VarId>> ids;
  for (const FindElement& element : elements)
    ids.push_back(table.find(element.variable()));
  // The :with variables go after the find elements, so the positions in keys_ and aggregated_ stay
  // valid indexes into ids_, and later into sources_. They feed no group and serve only the checks
  // in begin.
  for (const std::string& name : query.with_vars)
    ids.push_back(table.find(name));
  return std::unique_ptr<GroupedMatches>(new GroupedMatches(std::move(ids), std::move(split->keys),
                                                            std::move(split->aggregated),
                                                            std::move(split->fresh), table.size()));
}

// REQUIRES: `rows` is not empty. The first row alone is asked which variables are bound, so it
// must speak for the others.
bool GroupedMatches::begin(std::span<const Row> rows, std::span<const MatchBind> binds) {
  // A variable lacking from the matches fails the projection, and one bound beside the
  // projected ones may make equal tuples of distinct matches: both are left to the rows.
  sources_.clear();
  std::vector<bool> projected(std::max<std::size_t>(variables_, rows.front().width()), false);
  for (const std::optional<VarId>& id : ids_) {
    if (!id || *id >= projected.size()) return false;
    projected[*id] = true;
  }
  // With ?a and ?b projected, two matches that differ only in a bound ?c would be one result tuple
  // yet be counted twice; such a scan is refused.
  for (std::size_t id = 0; id < projected.size(); ++id) {
    if (!projected[id] && rows.front().binds(static_cast<VarId>(id))) return false;
  }
  for (const MatchBind& bind : binds) {
    if (bind.var >= projected.size() || !projected[bind.var]) return false;
  }
  // Fills sources_ in step with ids_. A variable the row binds is read from the row even if a bind
  // names it too.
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
  matches_.clear();
  groups_ = 0;
  // These caches hold ids of the tables just dropped, so they must be emptied along with them: a
  // stale id would name another value or none.
  slot_ids_.resize(keys_.size());
  for (SlotIds& ids : slot_ids_)
    ids.clear();
  lone_datom_key_ = keys_.size() == 1 && !sources_[keys_[0]].row_var;
  // Counts read no values: the group's number of matches answers them.
  feeds_.clear();
  // The index kept is the place among all aggregates, not among the feeds, because the running
  // aggregates of a group include those that only count.
  for (std::size_t a = 0; a < aggregated_.size(); ++a) {
    if (fresh_[a].counts_only()) continue;
    const Source& source = sources_[aggregated_[a]];
    feeds_.push_back({a, !source.row_var && source.position == PatternPosition::V, source.first});
  }
  return true;
}

std::uint32_t GroupedMatches::key_id(DistinctValues& values, const Source& source, const Row& row,
                                     const db::IndexEntry& entry) {
  if (source.row_var) return values.id(row.get(*source.row_var));
  // A referenced value is held by the index as long as the database lives.
  if (source.position == PatternPosition::V && entry.referenced())
    return values.id(&entry.held_value());
  // The rest goes in as a copy, since the table would otherwise keep a pointer to a value that may
  // end with this call.
  return values.id_of_copy(match_component(entry, source.position));
}

namespace {

// The kind and the slot of the component at `position` of a datom.
inline std::pair<core::DatomKind, std::uint64_t> component_slot(const db::IndexEntry& entry,
                                                                PatternPosition position) noexcept {
  // Entity, attribute and transaction share the kind Ref. They cannot be confused, as each key
  // column has its own SlotIds and reads one position.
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

// Makes the same distinction as key_id: values of rows and those held by the index go to add, the
// others to add_copy.
bool GroupedMatches::add(RunningAggregate& aggregate, const Source& source, const Row& row,
                         const db::IndexEntry& entry) {
  if (source.row_var) return aggregate.add(*row.get(*source.row_var));
  if (source.position == PatternPosition::V && entry.referenced())
    return aggregate.add(entry.held_value());
  return aggregate.add_copy(match_component(entry, source.position));
}

// REQUIRES: `source` is a position of a datom, not a row variable. The slot cache may forget a
// value at no harm: key_id then finds the id it had in key_values_, and the line is filled again.
std::uint32_t GroupedMatches::datom_key_id(std::size_t k, const Source& source, const Row& row,
                                           const db::IndexEntry& entry) {
  const auto [kind, word] = component_slot(entry, source.position);
  const std::uint32_t id = slot_ids_[k].find(kind, word);
  if (id != SlotIds::kUnknown) return id;
  return slot_ids_[k].keep(kind, word, key_id(key_values_[k], source, row, entry));
}

// Grows the per-group arrays together, so that one number finds a group in each: with 2 keys and 3
// aggregates, group 4 starts at 8 in group_keys_ and at 12 in running_. key_ids_ must be set
// before the call. Pointers into running_ and matches_ may dangle afterwards.
void GroupedMatches::start_group() {
  ++groups_;
  group_keys_.insert(group_keys_.end(), key_ids_.begin(), key_ids_.end());
  running_.insert(running_.end(), fresh_.begin(), fresh_.end());
  matches_.push_back(0);
}

inline bool GroupedMatches::feed_match(RunningAggregate* accumulators, const Feed& feed,
                                       const Row& row, const db::IndexEntry& first,
                                       const db::IndexEntry& last) {
  RunningAggregate& aggregate = accumulators[feed.index];
  const db::IndexEntry& entry = feed.first ? first : last;
  // Extremes of longs in datoms, the usual aggregates, are taken inline.
  return feed.long_v && entry.kind() == core::DatomKind::Long
             ? aggregate.add_long_slot(entry.slot())
             : add(aggregate, sources_[aggregated_[feed.index]], row, entry);
}

// REQUIRES: the group was started. On false the match is already counted and earlier feeds have
// taken their values, so the groups are of no use until begin clears them.
inline bool GroupedMatches::add_match(std::uint32_t group, const Row& row,
                                      const db::IndexEntry& first, const db::IndexEntry& last) {
  ++matches_[group];
  RunningAggregate* const accumulators = running_.data() + std::size_t{group} * fresh_.size();
  for (const Feed& feed : feeds_) {
    if (!feed_match(accumulators, feed, row, first, last)) return false;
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
  // Without keys every match falls in group 0, which the first match starts; no matches means no
  // groups.
  std::uint32_t group = 0;
  // A single key needs no tuple table: its ids count up from 0 as groups do, and each new id
  // starts its group at once. Keys x, y, x get ids 0, 1, 0 and so groups 0, 1, 0.
  if (keys_.size() == 1) {
    group = key_ids_[0];
  } else if (keys_.size() > 1) {
    group = table_.group(key_ids_);
  }
  ensure_group(group);
  return add_match(group, row, first, last);
}

std::uint32_t GroupedMatches::lone_key_group(std::uint32_t found, const Row& row,
                                             const db::IndexEntry& entry) {
  const Source& key = sources_[keys_[0]];
  std::uint32_t group = found;
  if (group == SlotIds::kUnknown) {
    const auto [kind, word] = component_slot(entry, key.position);
    group = slot_ids_[0].keep(kind, word, key_id(key_values_[0], key, row, entry));
  }
  // An id the cache had merely forgotten is below groups_ and names an old group; only a value new
  // to the column gets the count itself.
  if (group == groups_) {
    key_ids_[0] = group;
    start_group();
  }
  return group;
}

// The two flags move choices that are the same for every match out of the loop. REQUIRES: the one
// key comes from a datom, and feeds_ holds exactly one feed when OneFeed is set.
template <bool KeyAtV, bool OneFeed>
bool GroupedMatches::take_lone_key(const Row& row, std::span<const JoinedMatch> matches) {
  // What the loop reads of this sink is held in locals, which the writes to the groups cannot
  // change but for a new group.
  const Source& key = sources_[keys_[0]];
  const bool key_first = key.first;
  const PatternPosition key_position = key.position;
  SlotIds& ids = slot_ids_[0];
  const Feed* const feeds = feeds_.data();
  const Feed* const feeds_end = feeds + feeds_.size();
  // One aggregate reading values, the usual case, is fed without a loop.
  const Feed one = OneFeed ? feeds_.front() : Feed{};
  // The stride counts all aggregates, also those without a feed: with two aggregates of which only
  // the second reads values, group 3 finds it at 3 * 2 + 1 = 7.
  const std::size_t width = fresh_.size();
  RunningAggregate* running = running_.data();
  std::uint64_t* counts = matches_.data();
  std::size_t groups = groups_;
  for (const JoinedMatch& match : matches) {
    const db::IndexEntry& at = key_first ? *match.first : *match.last;
    const auto [kind, word] =
        KeyAtV ? std::pair(at.kind(), at.slot()) : component_slot(at, key_position);
    std::uint32_t group = ids.find(kind, word);
    // Both an unknown value and a new group come out at or above the count of groups.
    if (group >= groups) [[unlikely]] {
      group = lone_key_group(group, row, at);
      // A new group may have moved both arrays, so the pointers are read again; the old ones could
      // point to freed memory.
      running = running_.data();
      counts = matches_.data();
      groups = groups_;
    }
    ++counts[group];
    RunningAggregate* const accumulators = running + std::size_t{group} * width;
    if constexpr (OneFeed) {
      if (!feed_match(accumulators, one, row, *match.first, *match.last)) return false;
    } else {
      for (const Feed* feed = feeds; feed != feeds_end; ++feed) {
        if (!feed_match(accumulators, *feed, row, *match.first, *match.last)) return false;
      }
    }
  }
  return true;
}

// Any other shape of key goes through the base class. With no feeds at all the general loop is
// chosen, which then only counts.
bool GroupedMatches::take_all(std::size_t row_number, std::span<const JoinedMatch> matches) {
  if (!lone_datom_key_) return MatchSink::take_all(row_number, matches);
  // The key's id is the group.
  const Row& row = rows_[row_number];
  const bool at_v = sources_[keys_[0]].position == PatternPosition::V;
  if (feeds_.size() == 1)
    return at_v ? take_lone_key<true, true>(row, matches)
                : take_lone_key<false, true>(row, matches);
  return at_v ? take_lone_key<true, false>(row, matches)
              : take_lone_key<false, false>(row, matches);
}

// Rebuilds the order of the find elements by merging two ascending position lists. With keys at 0
// and 2 and an aggregate at 1, the steps take key, aggregate, key. The :with variables lie past
// the last step and get no cell.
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
        // An aggregate that only counts was never fed, so its running form is still empty and the
        // group's number of matches stands in for its result.
        const RunningAggregate& aggregate = running_[std::size_t{g} * fresh_.size() + a];
        row.emplace_back(fresh_[a].counts_only() ? AggregateResult::scalar(DatomValue::long_value(
                                                       static_cast<std::int64_t>(matches_[g])))
                                                 : aggregate.result());
        ++a;
      }
    }
    cells.push_back(std::move(row));
  }
  return cells;
}

}  // namespace tavoro::query::detail
