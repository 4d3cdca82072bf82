#include "exec/entity_runs.hpp"

namespace tavoro::query {

using core::EntityId;
using core::IndexKind;

EntityRuns::EntityRuns(const db::Db& db, EntityId attribute, const core::DatomValue* value)
    : range_(db::attribute_entries(db, IndexKind::Aevt, attribute)) {
  probe_.a = attribute;
  if (value != nullptr) probe_.v.emplace(*value);
}

std::span<const db::IndexEntry> EntityRuns::run(EntityId entity) {
  if (last_ == entity) return run_;
  last_ = entity;
  run_.clear();
  range_.seek_entity(entity);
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
