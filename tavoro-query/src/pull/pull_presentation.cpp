#include "pull/pull_presentation.hpp"

#include "tavoro/core/message.hpp"

namespace tavoro::query {

using core::DatomKind;
using core::DatomValue;
using core::EntityId;
using core::MissingKeyPolicy;

namespace {

using Presented = std::expected<std::optional<DatomValue>, QueryEngineError>;

// A reader without the class key meets a value that its class protects.
Presented by_missing_key_policy(const db::ProtectionClass& cls, DatomValue shown) {
  switch (cls.on_missing_key) {
    case MissingKeyPolicy::Redact:
      return shown;
    case MissingKeyPolicy::Hide:
      return std::nullopt;
    case MissingKeyPolicy::Error:
      break;
  }
  return std::unexpected(QueryEngineError::protection_unreadable(cls.id.value));
}

// The sealed stand-in of a plain value that a reader must only see redacted. Pull shows sealed
// values by class and type alone, so the body stays empty here; the protected-reads layer gives
// surrogates their digest body.
DatomValue redacted_stand_in(const db::Db& db, const db::ProtectionClass& cls, EntityId attribute) {
  auto attr = db::attribute_by_id(db.schema, attribute);
  return DatomValue::sealed(
      core::Sealed{cls.id, cls.current_epoch, attr ? attr->value_type : core::ValueType::Str, {}});
}

// What a reader holding no class key sees of a value of a protected attribute.
Presented present_without_keys(const db::Db& db, EntityId attribute, const DatomValue& value) {
  if (!db::attribute_is_protected(db.schema, attribute)) return value;
  const EntityId class_id = *db::protection_timeline_of(db.schema, attribute).back().class_id;
  auto cls = db::map_get_by_id(db.schema, class_id);
  if (!cls) {
    return std::unexpected(QueryEngineError::type(
        core::render_message("protection class {} is not installed", class_id)));
  }
  if (value.is(DatomKind::Sealed)) return by_missing_key_policy(*cls, value);
  if (cls->legacy_plaintext == db::LegacyPlaintextPolicy::PassThrough) return value;
  return by_missing_key_policy(*cls, redacted_stand_in(db, *cls, attribute));
}

}  // namespace

Presented present_pulled_value(const db::Db& db, const ProtectionView& view, EntityId attribute,
                               EntityId /*entity*/, const DatomValue& value) {
  if (!pulled_attribute_visible(view, attribute)) return std::nullopt;
  if (!view.reader) return value;
  return present_without_keys(db, attribute, value);
}

bool pulled_attribute_visible(const ProtectionView& view, EntityId attribute) noexcept {
  return !view.hidden || !view.hidden->contains(attribute.value);
}

}  // namespace tavoro::query
