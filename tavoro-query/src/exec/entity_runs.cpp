#include "exec/entity_runs.hpp"

namespace tavoro::query {

using core::EntityId;
using core::IndexKind;

namespace {

// Entries stepped over one by one before seeking: stepping compares entity ids in place, while a
// seek searches the leaf twice, so stepping pays off over gaps of a few dozen entries.
constexpr int kSteps = 32;

}  // namespace

EntityRuns::EntityRuns(const db::Db& db, EntityId attribute, const core::DatomValue* value)
    : range_(db::attribute_entries(db, IndexKind::Aevt, attribute)) {
  probe_.a = attribute;
  if (value != nullptr) probe_.v.emplace(*value);
}

std::span<const db::IndexEntry> EntityRuns::run(EntityId entity) {
  if (last_ == entity) return run_;
  last_ = entity;
  run_.clear();
  for (int steps = 0; range_.valid() && range_.entry().e() < entity; ++steps) {
    if (steps == kSteps) {
      probe_.e = entity;
      range_.seek(probe_);
      break;
    }
    range_.next();
  }
  // The range holds the attribute's entries only, so the entity and the value decide.
  for (; range_.valid() && range_.entry().e() == entity; range_.next()) {
    const db::IndexEntry& entry = range_.entry();
    if (probe_.v) {
      const auto c = probe_.v->cmp(entry);
      if (c < 0) continue;
      if (c > 0) break;
    }
    run_.push_back(entry);
  }
  return run_;
}

}  // namespace tavoro::query
