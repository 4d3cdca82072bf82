// What reading or sealing a value of one attribute needs to know about its protection, looked up
// in the schema once: the attribute's protection timeline, its current class and the type its
// values have. The class keys are looked up by the caller, with find_class_key.
#pragma once

#include <expected>
#include <optional>
#include <span>

#include "tavoro/db/protect/protection_error.hpp"
#include "tavoro/db/schema.hpp"

namespace tavoro::db::protect {

struct AttributeProtection {
  std::span<const ProtectionEntry> timeline;  // points into the schema
  // The class of the timeline's last entry; none when the timeline is empty or its last entry
  // names no class (the attribute is not protected now).
  std::optional<EntityId> current_class;
  // The current class's record in the schema; null when there is none or it is not installed.
  const ProtectionClass* current = nullptr;
  // The type its values must have: the schema type, Str when the schema lacks the attribute.
  ValueType value_type = ValueType::Str;

  // True when any entry of the timeline names `class_id`.
  [[nodiscard]] bool ever_named(EntityId class_id) const;
};

// The protection of `attribute` in `schema`. REQUIRES: the schema outlives the result.
[[nodiscard]] AttributeProtection attribute_protection(const Schema& schema, EntityId attribute);

// The class a value may be sealed or unsealed under: its record when installed and of attribute
// scope; else ClassNotInstalled or EntityScope.
[[nodiscard]] std::expected<const ProtectionClass*, ProtectionError> sealing_class(
    const Schema& schema, EntityId class_id);

// The class that currently protects `attribute` (attribute_protection's current_class).
[[nodiscard]] std::optional<EntityId> current_protection_class(const Schema& schema,
                                                               EntityId attribute);

// The type a value of `attribute` must have: its schema type, Str when the schema lacks it.
[[nodiscard]] ValueType sealed_value_type(const Schema& schema, EntityId attribute);

}  // namespace tavoro::db::protect
