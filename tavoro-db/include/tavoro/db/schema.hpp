// The schema of a database value: attributes, protection classes, protection timelines, docs and
// retired attributes. A schema is a value: a database shares it read-only, and a transaction that
// changes it works on a private copy.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>

#include "tavoro/core/schema_records.hpp"

namespace tavoro::db {

using core::Attribute;
using core::Cardinality;
using core::EntityId;
using core::Idents;
using core::Keyword;
using core::LegacyPlaintextPolicy;
using core::MissingKeyPolicy;
using core::ProtectionAlgorithm;
using core::ProtectionClass;
using core::ProtectionEntry;
using core::ProtectionScope;
using core::ProtectionTimeline;
using core::Unique;
using core::ValueType;

struct Schema {
  std::map<EntityId, Attribute> attrs;
  // Filled only from decoded schema data; derive_schema never changes it.
  std::map<EntityId, ProtectionClass> classes;
  ProtectionTimeline protection;
  // The :db/doc text of each documented entity.
  std::map<EntityId, std::string> docs;
  // Attributes marked :db/retired.
  std::set<EntityId> retired;

  friend bool operator==(const Schema&, const Schema&) = default;
};

[[nodiscard]] std::optional<Attribute> attribute_by_id(const Schema& schema, EntityId id);
// The protection class `class_id`, when the schema has it.
[[nodiscard]] std::optional<ProtectionClass> map_get_by_id(const Schema& schema, EntityId class_id);
// The attribute's protection changes, oldest first; empty when it has none.
[[nodiscard]] std::span<const ProtectionEntry> protection_timeline_of(const Schema& schema,
                                                                      EntityId attribute);
// True when the attribute's last timeline entry names a class.
[[nodiscard]] bool attribute_is_protected(const Schema& schema, EntityId attribute);

// Schema { attrs: {...}, classes: {...}, protection: ..., docs: {...}, retired: {...} },
// appended to `out`; for diagnostics.
void debug_schema(const Schema& schema, std::string& out);

}  // namespace tavoro::db
