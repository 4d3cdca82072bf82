// Pull: one entity of a database as an EDN map shaped by a pull pattern.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>

#include "tavoro/core/edn.hpp"
#include "tavoro/db/db.hpp"
#include "tavoro/query/exec/protection_view.hpp"
#include "tavoro/query/pull/pull_pattern.hpp"
#include "tavoro/query/query_error.hpp"

namespace tavoro::query {

// `entity` of `db` shaped by `pattern` (parsed afresh with parse_pull_pattern), every value shown
// as `view` lets its reader see it: a Map with its entries sorted by key, or Nil when nothing is
// shown. References nest into maps (component references into the whole component entity),
// reverse specs gather referrers from VAET, and recursion stops at an entity already on the
// current chain of nested maps. Each attribute keeps at most 1000 values unless the pattern says
// otherwise.
//
// Fails with the pattern's parse error, with ProtectionUnreadable or Type when a value of any
// pulled entity cannot be shown to the reader (whether or not the pattern names its attribute),
// or with Parse "recursion is not supported on reverse refs"; no partial map is returned.
//
// Nesting is walked with an explicit stack, so chains of any length are safe. The result owns
// its values; `db` and `view` are only read, and pulls may run concurrently on one value.
//
// `cancel`, when not null, is read each time the walk starts an entity's map: once it is raised
// (from another thread) the pull stops there and fails with FuelExhausted, as a cancelled query
// does. It must outlive the call.
[[nodiscard]] std::expected<core::EdnValue, QueryEngineError> pull(
    const db::Db& db, const core::EdnValue& pattern, std::uint64_t entity,
    const ProtectionView& view, const std::atomic<bool>* cancel = nullptr);

// As above with a pattern already parsed against `db` (so many entities share one parse); fails
// as above except for the parse errors. REQUIRES: `pattern` is not null.
[[nodiscard]] std::expected<core::EdnValue, QueryEngineError> pull(
    const db::Db& db, std::shared_ptr<const PullPattern> pattern, std::uint64_t entity,
    const ProtectionView& view, const std::atomic<bool>* cancel = nullptr);

namespace pulling {
class PullWalk;
}

// Pulls many entities of one database value for one reader, each as the pull above does: the
// patterns' key orders and the walk's buffers are kept from one entity to the next. Not for
// concurrent use; `db`, `view` and `cancel` (as for pull; null: not cancellable) must outlive it.
class EntityPuller {
 public:
  EntityPuller(const db::Db& db, const ProtectionView& view,
               const std::atomic<bool>* cancel = nullptr);
  ~EntityPuller();
  EntityPuller(const EntityPuller&) = delete;
  EntityPuller& operator=(const EntityPuller&) = delete;

  // As pull with a parsed pattern. REQUIRES: `pattern` is not null.
  [[nodiscard]] std::expected<core::EdnValue, QueryEngineError> pull(
      std::shared_ptr<const PullPattern> pattern, std::uint64_t entity);
  // A hint that `entity` will be pulled with `pattern` after `distance` (1 to 3) more pulls: the
  // memory it will need starts loading, a stage further the nearer it is. Changes no result.
  // REQUIRES: `pattern` is not null.
  void look_ahead(const std::shared_ptr<const PullPattern>& pattern, std::uint64_t entity,
                  int distance);

 private:
  std::unique_ptr<pulling::PullWalk> walk_;
};

}  // namespace tavoro::query
