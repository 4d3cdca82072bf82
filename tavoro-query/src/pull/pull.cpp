// The pull walk. Each entity whose map is being built is a frame on an explicit stack: a nested
// pull pushes a frame and its finished map becomes the next shown value of the frame below, so
// recursion through references of any length never deepens the call stack.
#include "tavoro/query/pull/pull.hpp"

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
  PatternRef pattern;
  EntityId entity;
  // Whether this frame put its entity on the path (and so takes it off when done).
  bool joined_path = false;
  std::vector<Fact> facts;
  std::vector<EntityId> wildcard;
  // The next entry to start: the wildcard's attributes, then the pattern's specs.
  std::size_t next_step = 0;
  std::vector<EdnEntry> entries;
  std::optional<PendingEntry> pending;
};

class PullWalk {
 public:
  PullWalk(const db::Db& db, const ProtectionView& view)
      : reader_(db),
        scope_{db, reader_, view, path_, EdnValue::keyword(core::make_keyword("db", "id"))} {}

  // The map of `entity` under `pattern`, the entity on the path while its map is built. Each
  // turn advances the top frame by one step: one value shown, one entry started, or the frame
  // finished and its map handed to the frame below.
  std::expected<EdnValue, QueryEngineError> pull_entity(PatternRef pattern, EntityId entity) {
    auto opened = open(std::move(pattern), entity, true);
    if (!opened) return std::unexpected(std::move(opened).error());
    for (;;) {
      EntityFrame& top = stack_.back();
      if (top.pending) {
        auto stepped = show_next(top);
        if (!stepped) return std::unexpected(std::move(stepped).error());
        continue;
      }
      if (top.next_step < top.wildcard.size() + top.pattern->specs.size()) {
        auto started = start_entry(top);
        if (!started) return std::unexpected(std::move(started).error());
        continue;
      }
      EdnValue value = finish_entity(std::move(top.entries));
      if (top.joined_path) path_.erase(top.entity.value);
      stack_.pop_back();
      if (stack_.empty()) return value;
      stack_.back().pending->shown.push_back(std::move(value));
    }
  }

 private:
  // Pushes the frame of `entity`, its facts read and its :db/id entry in place.
  std::expected<void, QueryEngineError> open(PatternRef pattern, EntityId entity, bool joins_path) {
    auto facts = entity_facts(scope_, entity);
    if (!facts) return std::unexpected(std::move(facts).error());
    EntityFrame frame{std::move(pattern), entity, false, std::move(*facts), {}, 0, {}, {}};
    if (frame.pattern->wildcard) {
      frame.wildcard = wildcard_attributes(scope_, *frame.pattern, frame.facts);
    }
    if (frame.pattern->wildcard || frame.pattern->include_db_id) {
      frame.entries.emplace_back(scope_.db_id_key, id_value(entity));
    }
    frame.joined_path = joins_path && path_.insert(entity.value).second;
    stack_.push_back(std::move(frame));
    return {};
  }

  // Starts the frame's next entry; an entry with nothing to show adds nothing.
  std::expected<void, QueryEngineError> start_entry(EntityFrame& frame) {
    const std::size_t step = frame.next_step++;
    if (step < frame.wildcard.size()) {
      frame.pending =
          forward_entry(scope_, frame.pattern, frame.facts, frame.wildcard[step], nullptr);
      return {};
    }
    const PullSpec& spec = frame.pattern->specs[step - frame.wildcard.size()];
    auto entry = pull_attribute(scope_, frame.pattern, frame.entity, frame.facts, spec);
    if (!entry) return std::unexpected(std::move(entry).error());
    frame.pending = std::move(*entry);
    return {};
  }

  // Shows the pending entry's next value (a nested pull pushes its frame) or, when every value
  // is shown, adds the entry to the frame.
  std::expected<void, QueryEngineError> show_next(EntityFrame& frame) {
    PendingEntry& entry = *frame.pending;
    if (entry.shown.size() == entry.values.size()) {
      frame.entries.push_back(finish_entry(std::move(entry)));
      frame.pending.reset();
      return {};
    }
    PendingValue& next = entry.values[entry.shown.size()];
    if (!next.pattern) {
      entry.shown.push_back(std::move(next.ready));
      return {};
    }
    // `frame` may move when the stack grows; nothing of it is used after this call.
    return open(next.pattern, next.entity, next.joins_path);
  }

  PullPath path_;
  db::IndexReader reader_;
  PullScope scope_;
  std::vector<EntityFrame> stack_;
};

}  // namespace
}  // namespace pulling

std::expected<EdnValue, QueryEngineError> pull(const db::Db& db, const EdnValue& pattern,
                                               std::uint64_t entity, const ProtectionView& view) {
  auto parsed = parse_pull_pattern(db, pattern);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  return pull(db, std::make_shared<const PullPattern>(std::move(*parsed)), entity, view);
}

std::expected<EdnValue, QueryEngineError> pull(const db::Db& db,
                                               std::shared_ptr<const PullPattern> pattern,
                                               std::uint64_t entity, const ProtectionView& view) {
  return pulling::PullWalk(db, view).pull_entity(std::move(pattern), EntityId{entity});
}

}  // namespace tavoro::query
