#include "tavoro/db/derive_schema.hpp"

#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include "tavoro/db/bootstrap.hpp"
#include "tavoro/db/idents.hpp"

namespace tavoro::db {

namespace {

using core::DatomKind;
using core::DatomValue;
// The value left for one (entity, attribute) by the transaction; absent when retracted.
using NetValues = std::map<std::pair<EntityId, EntityId>, std::optional<DatomValue>>;

NetValues net_values(std::span<const core::Datom> datoms) {
  NetValues net;
  for (const core::Datom& d : datoms) {
    if (!is_schema_attribute(d.a)) continue;
    auto& slot = net[{d.e, d.a}];
    if (d.added) {
      slot = d.v;
    } else if (slot && *slot == d.v) {
      // Only a retraction of the value in force clears it; others change nothing.
      slot.reset();
    }
  }
  return net;
}

// The name part of a keyword value, when the value is a keyword the interner knows.
std::optional<std::string> keyword_name(const std::optional<DatomValue>& v,
                                        const core::KeywordInterner& interner) {
  if (!v || !v->is(DatomKind::Keyword)) return std::nullopt;
  auto keyword = core::keyword_for_id(interner, v->as_keyword());
  if (!keyword) return std::nullopt;
  return std::move(keyword->name);
}

bool is_true(const std::optional<DatomValue>& v) {
  return v && *v == DatomValue::boolean(true);
}

void apply_doc(Schema& schema, EntityId e, const std::optional<DatomValue>& v) {
  if (v && v->is(DatomKind::Str)) {
    schema.docs.insert_or_assign(e, std::string(v->as_str()));
  } else {
    schema.docs.erase(e);
  }
}

void apply_protection(Schema& schema, EntityId e, std::uint64_t t,
                      const std::optional<DatomValue>& v) {
  std::optional<EntityId> cls;
  if (v && v->is(DatomKind::Ref)) cls = v->as_ref();
  auto& timelines = schema.protection.by_attribute;
  auto it = timelines.find(e);
  const bool empty = it == timelines.end() || it->second.empty();
  // Only a change is recorded; an unprotected attribute stays without a timeline.
  if (empty ? !cls.has_value() : it->second.back().class_id == cls) return;
  timelines[e].push_back(ProtectionEntry{t, cls});
}

void apply_retired(Schema& schema, EntityId e, const std::optional<DatomValue>& v) {
  if (is_true(v)) {
    schema.retired.insert(e);
  } else {
    schema.retired.erase(e);
  }
}

// Applies one key other than :db/valueType to `attr` (and to the schema's side tables).
void apply_key(Schema& schema, Attribute& attr, EntityId a, std::uint64_t t,
               const std::optional<DatomValue>& v, const core::KeywordInterner& interner) {
  if (a == kDbCardinality) {
    const auto name = keyword_name(v, interner);
    if (name == "one") attr.cardinality = Cardinality::One;
    if (name == "many") attr.cardinality = Cardinality::Many;
  } else if (a == kDbUnique) {
    if (!v) {
      attr.unique.reset();
      return;
    }
    const auto name = keyword_name(v, interner);
    if (name == "identity") attr.unique = Unique::Identity;
    if (name == "value") attr.unique = Unique::Value;
  } else if (a == kDbIsComponent) {
    attr.is_component = is_true(v);
  } else if (a == kDbIndex) {
    attr.indexed = is_true(v);
  } else if (a == kDbNoHistory) {
    attr.no_history = is_true(v);
  } else if (a == kDbDoc) {
    apply_doc(schema, attr.id, v);
  } else if (a == kDbProtection) {
    apply_protection(schema, attr.id, t, v);
  } else if (a == kDbRetired) {
    apply_retired(schema, attr.id, v);
  }
}

void apply_attribute_key(Schema& schema, EntityId e, EntityId a, std::uint64_t t,
                         const std::optional<DatomValue>& v,
                         const core::KeywordInterner& interner) {
  const auto existing = schema.attrs.find(e);
  const bool existed = existing != schema.attrs.end();
  // The default record: a single-valued string attribute with every flag clear.
  Attribute attr;
  attr.id = e;
  if (existed) attr = existing->second;
  if (a == kDbValueType) {
    const auto name = keyword_name(v, interner);
    const auto type = name ? core::value_type_from_db_name(*name) : std::nullopt;
    if (!type) return;
    attr.value_type = *type;
    attr.indexed = attr.indexed || attr.unique.has_value();
    // A known value type is what makes an entity an attribute.
    schema.attrs.insert_or_assign(e, attr);
    return;
  }
  apply_key(schema, attr, a, t, v, interner);
  attr.indexed = attr.indexed || attr.unique.has_value();
  if (existed) schema.attrs.insert_or_assign(e, attr);
}

}  // namespace

void derive_schema(Schema& schema, Idents& idents, const core::KeywordInterner& interner,
                   std::uint64_t t, std::span<const core::Datom> datoms) {
  const NetValues net = net_values(datoms);
  for (const auto& [key, v] : net) {
    if (key.second != kDbIdent || !v || !v->is(DatomKind::Keyword)) continue;
    // A retracted ident removes nothing; an unknown keyword id is skipped.
    if (auto keyword = core::keyword_for_id(interner, v->as_keyword())) {
      ident_insert(idents, *keyword, key.first);
    }
  }
  for (const auto& [key, v] : net) {
    if (key.second == kDbIdent) continue;
    apply_attribute_key(schema, key.first, key.second, t, v, interner);
  }
}

}  // namespace tavoro::db
