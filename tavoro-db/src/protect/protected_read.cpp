#include "tavoro/db/protect/protected_read.hpp"

#include "tavoro/db/protect/redaction.hpp"
#include "tavoro/db/protect/seal.hpp"

namespace tavoro::db::protect {
namespace {

using core::DatomKind;
using core::DatomValue;

// A sealed value whose key (`key`) the reader holds: from the cache, or unsealed and remembered.
// The seal's class is usually the current one, whose record is already at hand.
PresentedValue open_sealed(ProtectionReader& reader, const Schema& schema,
                           const core::KeywordInterner& interner, EntityId attribute,
                           const AttributeProtection& protection, const Sealed& sealed,
                           const ClassKey& key) {
  const auto cache_key = unseal_cache_key(attribute, sealed);
  if (auto hit = reader.cached(cache_key)) return PresentedValue::shown(std::move(*hit));
  const auto cls = unsealing_class(schema, protection, attribute, sealed.class_id);
  if (!cls) return PresentedValue::failed(cls.error());
  auto plain = open_sealed_value(**cls, key, attribute, sealed, interner);
  if (!plain) return PresentedValue::failed(plain.error());
  reader.remember(cache_key, *plain);
  return PresentedValue::shown(std::move(*plain));
}

// What a reader without the needed key sees, by the current class's policy; `redacted` makes
// the redacted form only when the policy asks for it.
template <class Redacted>
PresentedValue without_key(MissingKeyPolicy policy, EntityId class_id, Redacted redacted) {
  switch (policy) {
    case MissingKeyPolicy::Redact:
      return PresentedValue::shown(redacted());
    case MissingKeyPolicy::Hide:
      return PresentedValue::hidden();
    case MissingKeyPolicy::Error:
      break;
  }
  return PresentedValue::unreadable(class_id);
}

}  // namespace

PresentedValue unseal_or_redact(ProtectionReader& reader, const Schema& schema,
                                const core::KeywordInterner& interner, EntityId attribute,
                                EntityId /*entity*/, const DatomValue& value) {
  // Everything below decides from this one lookup and the reader's keys.
  const AttributeProtection protection = attribute_protection(schema, attribute);
  if (!protection.current_class) return PresentedValue::shown(value);
  const EntityId class_id = *protection.current_class;
  if (protection.current == nullptr) {
    return PresentedValue::failed(ProtectionError::class_not_installed(class_id));
  }
  const ProtectionClass& current = *protection.current;
  if (!value.is(DatomKind::Sealed)) {
    if (find_class_key(reader.keys(), class_id.value, current.current_epoch) != nullptr ||
        current.legacy_plaintext == LegacyPlaintextPolicy::PassThrough) {
      return PresentedValue::shown(value);
    }
    return without_key(current.on_missing_key, class_id, [&] {
      return DatomValue::sealed(redacted_surrogate(protection, attribute, value));
    });
  }
  const Sealed sealed = value.as_sealed();
  if (const ClassKey* key = find_class_key(reader.keys(), sealed.class_id.value, sealed.epoch)) {
    return open_sealed(reader, schema, interner, attribute, protection, sealed, *key);
  }
  // The policy of the current class decides, even for a value sealed under an older one; the
  // redacted form of a sealed value is the value itself, which renderers show redacted.
  return without_key(current.on_missing_key, class_id, [&] { return value; });
}

PresentedValue present_sealed_value(const ProtectionView& view, const Schema& schema,
                                    const core::KeywordInterner& interner, EntityId attribute,
                                    EntityId entity, const DatomValue& value) {
  if (!is_attribute_visible(view, attribute)) return PresentedValue::hidden();
  if (view.reader == nullptr) return PresentedValue::shown(value);
  return unseal_or_redact(*view.reader, schema, interner, attribute, entity, value);
}

bool is_attribute_visible(const ProtectionView& view, EntityId attribute) noexcept {
  return view.hidden == nullptr || !view.hidden->contains(attribute);
}

}  // namespace tavoro::db::protect
