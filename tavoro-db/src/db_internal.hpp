// Shared by the database value and its index readers: the two lazily built companions, and
// what the schema tells the indexes.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

#include "tavoro/db/db.hpp"
#include "tavoro/db/index_set.hpp"
#include "tavoro/db/planner_stats.hpp"
#include "tavoro/db/schema.hpp"
#include "tavoro/db/view.hpp"

namespace tavoro::db {

// A value built at most once: the first caller of get builds it, concurrent callers wait for
// that build, later callers read it without locking. A value given at construction counts as
// built.
template <class T>
class Lazy {
 public:
  explicit Lazy(View effective) : effective_(effective) {}
  Lazy(View effective, T built) : effective_(effective), value_(std::move(built)), given_(true) {
    ready_.store(true, std::memory_order_release);
  }

  // The view the value is (to be) built for.
  [[nodiscard]] const View& effective() const noexcept { return effective_; }
  [[nodiscard]] bool built() const noexcept { return ready_.load(std::memory_order_acquire); }

  // REQUIRES: built().
  [[nodiscard]] const T& value() const noexcept { return value_; }

  // build(effective()) makes the value on first need.
  template <class Build>
  const T& get(Build&& build) {
    if (!given_) {
      std::call_once(once_, [&] {
        value_ = build(effective_);
        ready_.store(true, std::memory_order_release);
      });
    }
    return value_;
  }

 private:
  const View effective_;
  std::once_flag once_;
  std::atomic<bool> ready_{false};
  T value_;  // written once, inside call_once or at construction
  const bool given_ = false;
};

class IndexLazy : public Lazy<IndexSet> {
 public:
  using Lazy::Lazy;
};

class StatsLazy : public Lazy<PlannerStats> {
 public:
  using Lazy::Lazy;
};

// The lazies of a value, for the operations that make and read them.
struct DbLazies {
  static std::shared_ptr<IndexLazy>& indexes(Db& db) { return db.indexes_; }
  static const std::shared_ptr<IndexLazy>& indexes(const Db& db) { return db.indexes_; }
  static std::shared_ptr<StatsLazy>& stats(Db& db) { return db.stats_; }
  static const std::shared_ptr<StatsLazy>& stats(const Db& db) { return db.stats_; }
};

// The indexing flags of attributes in `schema`; the schema must outlive the function.
[[nodiscard]] inline AttrIndexingFn schema_indexing(const Schema& schema) {
  return [&schema](core::EntityId a) {
    auto it = schema.attrs.find(a);
    if (it == schema.attrs.end()) return AttrIndexing{};
    return AttrIndexing{.avet = it->second.indexed || it->second.unique.has_value(),
                        .no_history = it->second.no_history};
  };
}

}  // namespace tavoro::db
