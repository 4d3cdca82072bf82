/*
 * Looks up in the schema which protection class an attribute is under. The last entry of the
 * attribute's timeline is the state in force, and earlier entries matter only for values sealed
 * before it. Sealing resolves its class through sealing_class, and unsealing ends in the same
 * check once the timeline has vouched for the class.
 */
#include "tavoro/db/protect/attribute_protection.hpp"

#include <algorithm>

namespace tavoro::db::protect {

// Entries without a class never match, since an empty optional equals no id.
bool AttributeProtection::ever_named(EntityId class_id) const {
  return std::ranges::any_of(
      timeline, [&](const ProtectionEntry& entry) { return entry.class_id == class_id; });
}

AttributeProtection attribute_protection(const Schema& schema, EntityId attribute) {
  AttributeProtection protection;
  protection.timeline = protection_timeline_of(schema, attribute);
  protection.value_type = sealed_value_type(schema, attribute);
  if (protection.timeline.empty()) return protection;
  protection.current_class = protection.timeline.back().class_id;
  // A last entry without a class means the attribute is not protected now, whatever came before.
  if (!protection.current_class) return protection;
  const auto cls = schema.classes.find(*protection.current_class);
  // If the class is missing from the schema, `current` stays null while `current_class` is set,
  // which lets readers report a class that is not installed. The pointer leads into the schema,
  // which must outlive the result.
  if (cls != schema.classes.end()) protection.current = &cls->second;
  return protection;
}

std::expected<const ProtectionClass*, ProtectionError> sealing_class(const Schema& schema,
                                                                     EntityId class_id) {
  const auto it = schema.classes.find(class_id);
  if (it == schema.classes.end()) {
    return std::unexpected(ProtectionError::class_not_installed(class_id));
  }
  if (it->second.scope == ProtectionScope::Entity) {
    return std::unexpected(ProtectionError::entity_scope(class_id));
  }
  return &it->second;
}

std::optional<EntityId> current_protection_class(const Schema& schema, EntityId attribute) {
  const auto timeline = protection_timeline_of(schema, attribute);
  if (timeline.empty()) return std::nullopt;
  return timeline.back().class_id;
}

ValueType sealed_value_type(const Schema& schema, EntityId attribute) {
  const auto it = schema.attrs.find(attribute);
  // An attribute absent from the schema counts as holding strings.
  return it == schema.attrs.end() ? ValueType::Str : it->second.value_type;
}

}  // namespace tavoro::db::protect
