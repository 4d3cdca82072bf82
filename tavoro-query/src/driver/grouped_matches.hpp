// A grouped projection fed by the matches of the last data pattern of a query instead of by its
// rows: the groups and their running aggregates are kept as the matches stream past, and no row
// is built for them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "aggregate/running_aggregate.hpp"
#include "driver/group_keys.hpp"
#include "tavoro/core/edn.hpp"
#include "tavoro/db/db.hpp"
#include "tavoro/query/exec/pattern_scan.hpp"
#include "tavoro/query/exec/protection_view.hpp"
#include "tavoro/query/plan/query.hpp"
#include "tavoro/query/query_error.hpp"

namespace tavoro::query::detail {

class GroupedMatches final : public MatchSink {
 public:
  // A sink for `query`, whose variables `table` numbers; null unless the query has aggregates and
  // each of them has a running form.
  [[nodiscard]] static std::unique_ptr<GroupedMatches> offer(const ParsedQuery& query,
                                                             const VariableTable& table);

  // Takes the scan when every match binds the find and :with variables and nothing else, so
  // that each match is a result tuple of its own.
  [[nodiscard]] bool begin(std::span<const Row> rows, std::span<const MatchBind> binds) override;
  // Adds the match to its group; false when an aggregate cannot run over its value.
  [[nodiscard]] bool take(std::size_t row, const db::IndexEntry& first,
                          const db::IndexEntry& last) override;
  // take of each match in turn; one key read from a datom is looked up inline.
  [[nodiscard]] bool take_all(std::size_t row, std::span<const JoinedMatch> matches) override;
  void finish() override { finished_ = true; }

  // True when a scan was taken whole: its matches are in the groups, and its rows are wanted no
  // further. REQUIRES: the evaluation succeeded.
  [[nodiscard]] bool fed() const noexcept { return finished_; }

  // The cells of the groups, in the order of their keys. REQUIRES: the scan was taken whole,
  // and the rows given to begin are still alive.
  [[nodiscard]] std::vector<CellRow> cells() const;

 private:
  // Where a projected value comes from: a variable the rows bind, or a position of a datom.
  struct Source {
    std::optional<VarId> row_var;
    PatternPosition position = PatternPosition::V;
    bool first = false;
  };

  GroupedMatches(std::vector<std::optional<VarId>> ids, std::vector<std::size_t> keys,
                 std::vector<std::size_t> aggregated, std::vector<RunningAggregate> fresh,
                 std::size_t variables);

  // The key value of the match at `source`: borrowed from the row or the index where it lasts,
  // else copied into `values`; its id there.
  std::uint32_t key_id(DistinctValues& values, const Source& source, const Row& row,
                       const db::IndexEntry& entry);
  // Adds the value at `source` to `aggregate`; false as RunningAggregate::add.
  static bool add(RunningAggregate& aggregate, const Source& source, const Row& row,
                  const db::IndexEntry& entry);
  // The id of the key value of column `k` at `source` in the datom `entry`, known by its slot
  // when met before.
  std::uint32_t datom_key_id(std::size_t k, const Source& source, const Row& row,
                             const db::IndexEntry& entry);
  // The group of a match whose one key, read from the datom `entry`, SlotIds::find gave as
  // `found`: kept there when unknown, and started when new.
  std::uint32_t lone_key_group(std::uint32_t found, const Row& row, const db::IndexEntry& entry);
  // take_all when the one key is read from a datom: at its v when `KeyAtV`; `OneFeed` when one
  // aggregate reads values.
  template <bool KeyAtV, bool OneFeed>
  bool take_lone_key(const Row& row, std::span<const JoinedMatch> matches);
  struct Feed;
  // Adds the value `feed` reads of the match of `row` with `first` and `last` to its aggregate
  // among `accumulators`; false as RunningAggregate::add.
  bool feed_match(RunningAggregate* accumulators, const Feed& feed, const Row& row,
                  const db::IndexEntry& first, const db::IndexEntry& last);
  // Starts the group `group` when it is new (the count so far).
  void ensure_group(std::uint32_t group) {
    if (group == groups_) [[unlikely]]
      start_group();
  }
  // Starts a group keyed by key_ids_.
  void start_group();
  // Counts the match of `row` with `first` and `last` in `group` and adds its values to the
  // group's running aggregates; false as RunningAggregate::add.
  bool add_match(std::uint32_t group, const Row& row, const db::IndexEntry& first,
                 const db::IndexEntry& last);

  std::vector<std::optional<VarId>> ids_;
  std::vector<std::size_t> keys_;
  std::vector<std::size_t> aggregated_;
  std::vector<RunningAggregate> fresh_;
  std::size_t variables_;
  std::span<const Row> rows_;
  std::vector<Source> sources_;
  std::vector<DistinctValues> key_values_;
  GroupTable table_;
  // Per group: the ids of its key values, its running aggregates, its number of matches (which
  // is what each of its counts answers: every match binds every projected variable).
  std::vector<std::uint32_t> group_keys_;
  std::vector<RunningAggregate> running_;
  std::vector<std::uint64_t> matches_;
  std::vector<std::uint32_t> key_ids_;
  // How an aggregate that reads its values is fed: its place among the aggregates, whether its
  // value is v of a datom (then a long is given by its slot), and of which datom.
  struct Feed {
    std::size_t index = 0;
    bool long_v = false;
    bool first = false;
  };
  std::vector<Feed> feeds_;
  // True when the one key is read from a datom, which take_all then looks up inline.
  bool lone_datom_key_ = false;
  std::vector<SlotIds> slot_ids_;
  std::size_t groups_ = 0;
  bool finished_ = false;
};

// The result of `query` whose groups are `cells`, rendered, ordered and shaped as
// project_result does.
[[nodiscard]] std::expected<core::EdnValue, QueryEngineError> project_cells(
    const ParsedQuery& query, std::span<const CellRow> cells, const db::Db* db,
    const ProtectionView& view);

}  // namespace tavoro::query::detail
