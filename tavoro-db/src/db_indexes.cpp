#include "tavoro/db/db_indexes.hpp"

#include <stdexcept>

#include "db_internal.hpp"

namespace tavoro::db {

using core::IndexKind;

namespace {

IndexLazy& index_lazy(const Db& db) {
  // Every constructor of a value sets both lazies; a default-constructed Db has none.
  if (DbLazies::indexes(db) == nullptr) throw std::logic_error("database value without indexes");
  return *DbLazies::indexes(db);
}

}  // namespace

const IndexSet& db_indexes(const Db& db) {
  // Built for the lazy's effective view, which every value sharing it has in common (the view
  // of the asking value may differ, as AsOf at or past the basis reads the current indexes).
  return index_lazy(db).get([&db](const View& effective) {
    return build_index_set(db.recorded, effective, schema_indexing(db.schema));
  });
}

bool indexes_built(const Db& db) {
  return index_lazy(db).built();
}

IndexCursor scan_index_prefix(const Db& db, IndexKind kind, std::string_view prefix) {
  return db_indexes(db).of(kind).lower_bound(prefix);
}

bool is_avet_indexed(const Schema& schema, EntityId attribute) {
  return schema_indexing(schema)(attribute).avet;
}

std::optional<EntityId> resolve_lookup_ref(const Db& db, EntityId attribute,
                                           const core::DatomValue& value) {
  if (is_avet_indexed(db.schema, attribute)) {
    std::string prefix = core::index_key_prefix(IndexKind::Avet, std::nullopt, attribute, value);
    IndexCursor c = scan_index_prefix(db, IndexKind::Avet, prefix);
    if (c.valid() && c.key().starts_with(prefix)) return c.value()->e;
    return std::nullopt;
  }
  std::string prefix =
      core::index_key_prefix(IndexKind::Aevt, std::nullopt, attribute, std::nullopt);
  for (IndexCursor c = scan_index_prefix(db, IndexKind::Aevt, prefix);
       c.valid() && c.key().starts_with(prefix); c.next()) {
    if (core::datom_value_eq(c.value()->v, value)) return c.value()->e;
  }
  return std::nullopt;
}

std::vector<core::DatomValue> entity_attribute_values(const Db& db, EntityId entity,
                                                      EntityId attribute) {
  std::string prefix = core::index_key_prefix(IndexKind::Eavt, entity, attribute, std::nullopt);
  std::vector<core::DatomValue> values;
  for (IndexCursor c = scan_index_prefix(db, IndexKind::Eavt, prefix);
       c.valid() && c.key().starts_with(prefix); c.next()) {
    values.push_back(c.value()->v);
  }
  return values;
}

const PlannerStats& planner_stats(const Db& db) {
  if (DbLazies::stats(db) == nullptr) throw std::logic_error("database value without statistics");
  // The index set first, outside the statistics' guard: the two guards are always taken in
  // that order.
  const IndexSet& set = db_indexes(db);
  return DbLazies::stats(db)->get([&](const View& effective) {
    (void)effective;
    return compute_planner_stats(
        set, [&db](EntityId a) { return attribute_is_protected(db.schema, a); });
  });
}

DbStats db_stats(const Db& db) {
  const PlannerStats& stats = planner_stats(db);
  return DbStats{stats.total_datoms, stats.entity_count, stats.per_attr.size()};
}

}  // namespace tavoro::db
