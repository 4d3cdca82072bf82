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
  // Starts the group `group` when it is new (the count so far); its running aggregates.
  RunningAggregate* group_aggregates(std::uint32_t group);
  // Starts a group keyed by key_ids_.
  void start_group();
  // Adds the match of `row` with `first` and `last` to the running aggregates `accumulators`.
  bool add_match(RunningAggregate* accumulators, const Row& row, const db::IndexEntry& first,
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
  // Per group: the ids of its key values, its running aggregates.
  std::vector<std::uint32_t> group_keys_;
  std::vector<RunningAggregate> running_;
  std::vector<std::uint32_t> key_ids_;
  // Per key column, the ids of values last met in a datom, by their kind and slot (equal slots
  // of one kind are one value; a referenced one's slot is its address), so that a value met
  // again is known without reading it.
  struct KeyLine {
    std::uint64_t word = 0;
    core::DatomKind kind = core::DatomKind::Bool;
    bool used = false;
    std::uint32_t id = 0;
  };
  static constexpr unsigned kKeyLineShift = 56;
  // How take_all feeds each aggregate of a match: by counting it, by the slot of a long at v of
  // one of its datoms, or as take does.
  struct Feed {
    bool count = false;
    bool long_v = false;
    bool first = false;
  };
  std::vector<Feed> feeds_;
  // True when the one key is read from a datom, which take_all then looks up inline.
  bool lone_datom_key_ = false;
  std::vector<std::array<KeyLine, std::size_t{1} << (64 - kKeyLineShift)>> key_lines_;
  std::size_t groups_ = 0;
  bool finished_ = false;
};

// The result of `query` whose groups are `cells`, rendered, ordered and shaped as
// project_result does.
[[nodiscard]] std::expected<core::EdnValue, QueryEngineError> project_cells(
    const ParsedQuery& query, std::span<const CellRow> cells, const db::Db* db,
    const ProtectionView& view);

}  // namespace tavoro::query::detail
