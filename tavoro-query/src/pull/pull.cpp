// The pull walk. Each entity whose map is being built is a frame on an explicit stack: a nested
// pull pushes a frame and its finished map becomes the next shown value of the frame below, so
// recursion through references of any length never deepens the call stack. Frames popped stay
// in place with their buffers, for the next entity pulled at that depth.
#include "tavoro/query/pull/pull.hpp"

#include <algorithm>
#include <span>
#include <utility>
#include <vector>

#include "pull/pull_entries.hpp"

namespace tavoro::query {

using core::EdnEntry;
using core::EdnValue;
using core::EntityId;

namespace pulling {
namespace {

struct EntityFrame {
  const PatternPlan* plan = nullptr;
  EntityId entity;
  // Whether this frame put its entity on the path (and so takes it off when done).
  bool joined_path = false;
  std::vector<Fact> facts;
  std::vector<core::DatomValue> presented;
  std::vector<EntityId> wildcard;
  // The next entry to start: the wildcard's attributes, then the pattern's specs.
  std::size_t next_step = 0;
  std::vector<EdnEntry> entries;
  // The ranks of the pattern's keys, when the pattern has no wildcard; the rank of each entry's
  // key is then kept in the walk's rank stack from `ranks_begin` on.
  const std::vector<std::uint32_t>* key_ranks = nullptr;
  std::size_t ranks_begin = 0;
  // The entry whose values are being shown, when `has_pending`.
  PendingEntry pending;
  bool has_pending = false;
  std::uint32_t pending_rank = 0;
};

// The map of entries whose keys have `ranks`: in rank order, the first inserted of equal keys
// kept (as finish_entity does by comparing keys). Maps are small: an insertion sort in place.
EdnValue finish_ranked_entity(const PullScope& scope, std::vector<EdnEntry>& entries,
                              std::span<std::uint32_t> ranks) {
  if (entries.empty()) return EdnValue::nil();
  if (entries.size() > 16) {
    std::vector<std::pair<std::uint32_t, EdnEntry>> ranked;
    ranked.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i)
      ranked.emplace_back(ranks[i], std::move(entries[i]));
    std::ranges::stable_sort(ranked, {}, &std::pair<std::uint32_t, EdnEntry>::first);
    for (std::size_t i = 0; i < ranked.size(); ++i) {
      ranks[i] = ranked[i].first;
      entries[i] = std::move(ranked[i].second);
    }
  }
  for (std::size_t i = 1; i < entries.size(); ++i) {
    for (std::size_t j = i; j > 0 && ranks[j] < ranks[j - 1]; --j) {
      std::swap(entries[j], entries[j - 1]);
      std::swap(ranks[j], ranks[j - 1]);
    }
  }
  std::size_t kept = 1;
  for (std::size_t i = 1; i < entries.size(); ++i) {
    if (ranks[i] == ranks[kept - 1]) continue;
    ranks[kept] = ranks[i];
    if (kept != i) entries[kept] = std::move(entries[i]);
    ++kept;
  }
  EdnValue map = scope.block.map(std::span(entries).first(kept));
  entries.clear();
  return map;
}

}  // namespace

class PullWalk {
 public:
  PullWalk(const db::Db& db, const ProtectionView& view, const std::atomic<bool>* cancel)
      : cancel_(cancel),
        reader_(db),
        block_(true),
        plans_(db, EdnValue::keyword(core::make_keyword("db", "id"))),
        texts_(block_),
        scope_{db,     reader_, view,  path_, EdnValue::keyword(core::make_keyword("db", "id")),
               block_, plans_,  texts_} {}

  // The map of `entity` under `pattern`, the entity on the path while its map is built. Each
  // turn advances the top frame by one step: one value shown, one entry started, or the frame
  // finished and its map handed to the frame below.
  std::expected<EdnValue, QueryEngineError> pull_entity(PatternRef pattern, EntityId entity) {
    // A walk that failed left its frames behind.
    depth_ = 0;
    path_.clear();
    ranks_.clear();
    plans_.clear_some();
    auto opened = open(plans_.of(pattern), entity, true);
    if (!opened) return std::unexpected(std::move(opened).error());
    for (;;) {
      EntityFrame& top = stack_[depth_ - 1];
      if (top.has_pending) {
        auto stepped = show_next(top);
        if (!stepped) return std::unexpected(std::move(stepped).error());
        continue;
      }
      if (top.next_step < top.wildcard.size() + top.plan->pattern->specs.size()) {
        auto started = start_entry(top);
        if (!started) return std::unexpected(std::move(started).error());
        continue;
      }
      EdnValue value = top.key_ranks
                           ? finish_ranked_entity(scope_, top.entries,
                                                  std::span(ranks_).subspan(top.ranks_begin))
                           : finish_entity(scope_, top.entries);
      ranks_.resize(top.ranks_begin);
      if (top.joined_path) path_.erase(top.entity.value);
      // The walk's values are lent; the result gets a reference of its own.
      if (--depth_ == 0) return EdnValue(value);
      stack_[depth_ - 1].pending.shown.push_back(std::move(value));
    }
  }

  void look_ahead(const PatternRef& pattern, EntityId entity, int distance) {
    if (distance < 1 || distance > 3) return;
    // The nearest entity gets the last stage; the stages before it were done while it was farther.
    static constexpr LookAhead kStage[] = {LookAhead::NestedEntries, LookAhead::NestedPlaces,
                                           LookAhead::Entries};
    pulling::look_ahead(scope_, plans_.of(pattern), entity, kStage[distance - 1]);
  }

 private:
  // Pushes the frame of `entity`, its facts read and its :db/id entry in place.
  std::expected<void, QueryEngineError> open(const PatternPlan& plan, EntityId entity,
                                             bool joins_path) {
    // Once per entity: what the walk does between two entities is bounded by the first one's
    // facts, and a cancelled walk needs to stop soon, not at once.
    if (cancel_ != nullptr && cancel_->load(std::memory_order_relaxed))
      return std::unexpected(QueryEngineError::fuel_exhausted());
    if (depth_ == stack_.size()) stack_.emplace_back();
    EntityFrame& frame = stack_[depth_];
    auto facts = entity_facts(scope_, entity, plan, frame.facts, frame.presented);
    if (!facts) return facts;
    frame.plan = &plan;
    frame.entity = entity;
    frame.next_step = 0;
    frame.entries.clear();
    frame.has_pending = false;
    frame.ranks_begin = ranks_.size();
    frame.wildcard.clear();
    frame.key_ranks = nullptr;
    const PullPattern& pattern = *plan.pattern;
    if (pattern.wildcard) {
      wildcard_attributes(scope_, plan, frame.facts, frame.wildcard);
    } else {
      frame.key_ranks = &plan.key_ranks;
    }
    if (pattern.wildcard || pattern.include_db_id) {
      frame.entries.emplace_back(scope_.block.lend(scope_.db_id_key), id_value(entity));
      if (frame.key_ranks) ranks_.push_back(frame.key_ranks->back());
    }
    frame.joined_path = joins_path && path_.insert(entity.value);
    ++depth_;
    return {};
  }

  // Starts the frame's next entry; an entry with nothing to show adds nothing, and one with no
  // nested map to pull is added at once.
  std::expected<void, QueryEngineError> start_entry(EntityFrame& frame) {
    const std::size_t step = frame.next_step++;
    if (step < frame.wildcard.size()) {
      const EntityId attribute = frame.wildcard[step];
      frame.has_pending =
          forward_entry(scope_, *frame.plan, frame.facts, attribute,
                        attribute_traits(scope_.db, attribute), nullptr, frame.pending);
    } else {
      const std::size_t spec_index = step - frame.wildcard.size();
      auto started =
          pull_attribute(scope_, *frame.plan, frame.entity, frame.facts, spec_index, frame.pending);
      if (!started) return std::unexpected(std::move(started).error());
      frame.has_pending = *started;
      if (frame.key_ranks) frame.pending_rank = (*frame.key_ranks)[spec_index];
    }
    if (frame.has_pending && frame.pending.values.empty()) add_entry(frame);
    return {};
  }

  // Adds the pending entry, every value shown, to the frame.
  void add_entry(EntityFrame& frame) {
    frame.entries.push_back(finish_entry(scope_, frame.pending));
    if (frame.key_ranks) ranks_.push_back(frame.pending_rank);
    frame.has_pending = false;
  }

  // Shows the pending entry's next value (a nested pull pushes its frame) or, when every value
  // is shown, adds the entry to the frame.
  std::expected<void, QueryEngineError> show_next(EntityFrame& frame) {
    PendingEntry& entry = frame.pending;
    if (entry.shown.size() == entry.values.size()) {
      add_entry(frame);
      return {};
    }
    PendingValue& next = entry.values[entry.shown.size()];
    if (!next.plan) {
      entry.shown.push_back(std::move(next.ready));
      return {};
    }
    // While this value's map is built, the memory of the values after it is on its way.
    pulling::look_ahead(scope_, entry.values, entry.shown.size() + 1);
    // `frame` may move when the stack grows; nothing of it is used after this call.
    return open(*next.plan, next.entity, next.joins_path);
  }

  // Raised from another thread when the caller gives up; null: never.
  const std::atomic<bool>* cancel_;
  // The key ranks of the entries of every frame on the stack, each frame's above its parent's.
  std::vector<std::uint32_t> ranks_;
  PullPath path_;
  db::IndexReader reader_;
  core::EdnBlockBuilder block_;
  PatternPlans plans_;
  ShownTexts texts_;
  PullScope scope_;
  // The frames of the walk are the first `depth_`; those above are spare.
  std::vector<EntityFrame> stack_;
  std::size_t depth_ = 0;
};

}  // namespace pulling

std::expected<EdnValue, QueryEngineError> pull(const db::Db& db, const EdnValue& pattern,
                                               std::uint64_t entity, const ProtectionView& view,
                                               const std::atomic<bool>* cancel) {
  auto parsed = parse_pull_pattern(db, pattern);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  return pull(db, std::make_shared<const PullPattern>(std::move(*parsed)), entity, view, cancel);
}

std::expected<EdnValue, QueryEngineError> pull(const db::Db& db,
                                               std::shared_ptr<const PullPattern> pattern,
                                               std::uint64_t entity, const ProtectionView& view,
                                               const std::atomic<bool>* cancel) {
  return EntityPuller(db, view, cancel).pull(std::move(pattern), entity);
}

EntityPuller::EntityPuller(const db::Db& db, const ProtectionView& view,
                           const std::atomic<bool>* cancel)
    : walk_(std::make_unique<pulling::PullWalk>(db, view, cancel)) {}

EntityPuller::~EntityPuller() = default;

void EntityPuller::look_ahead(const std::shared_ptr<const PullPattern>& pattern,
                              std::uint64_t entity, int distance) {
  walk_->look_ahead(pattern, EntityId{entity}, distance);
}

std::expected<EdnValue, QueryEngineError> EntityPuller::pull(
    std::shared_ptr<const PullPattern> pattern, std::uint64_t entity) {
  return walk_->pull_entity(std::move(pattern), EntityId{entity});
}

}  // namespace tavoro::query
