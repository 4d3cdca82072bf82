// Opening sealed values: the checks that decide whether a value may be opened at all, and the
// decryption and decoding once the class and its key are known.
#include <utility>

#include "plaintext_bytes.hpp"
#include "tavoro/core/aes_gcm_siv.hpp"
#include "tavoro/db/protect/seal.hpp"
#include "tavoro/db/protect/seal_format.hpp"

namespace tavoro::db::protect {

// Expects a class already accepted by unsealing_class and the key for the seal's own epoch. The
// associated data is rebuilt from the class's key id and the seal's header, so a value moved to
// another attribute, or one with an altered epoch or type, does not authenticate.
std::expected<DatomValue, ProtectionError> open_sealed_value(const ProtectionClass& cls,
                                                             const ClassKey& key,
                                                             EntityId attribute,
                                                             const Sealed& sealed,
                                                             const KeywordInterner& interner) {
  auto plaintext = core::aes_gcm_siv_decrypt(
      key.bytes(), kSealNonce, seal_aad(cls.key_id, sealed.epoch, attribute, sealed.vtype),
      sealed.body.span());
  if (!plaintext) {
    return std::unexpected(ProtectionError::not_authentic(sealed.class_id, sealed.epoch));
  }
  auto value =
      decode_seal_plaintext({reinterpret_cast<const char*>(plaintext->data()), plaintext->size()},
                            sealed.vtype, interner);
  // Has to come after decoding, which reads these bytes, and before the error return, so that both
  // outcomes wipe them.
  wipe(*plaintext);
  if (!value) return std::unexpected(ProtectionError::codec_failure(value.error()));
  return std::move(*value);
}

// Any class the attribute's timeline has ever named is accepted, so values sealed before a change
// of class stay readable. One it never named is refused before decryption.
std::expected<const ProtectionClass*, ProtectionError> unsealing_class(
    const Schema& schema, const AttributeProtection& protection, EntityId attribute,
    EntityId class_id) {
  if (!protection.ever_named(class_id)) {
    return std::unexpected(ProtectionError::never_sealed_under(attribute, class_id));
  }
  return sealing_class(schema, class_id);
}

// Opens a seal without a reader or its cache.
std::expected<DatomValue, ProtectionError> unseal_value(const Schema& schema, const ClassKeys& keys,
                                                        EntityId attribute, const Sealed& sealed,
                                                        const KeywordInterner& interner) {
  const auto cls =
      unsealing_class(schema, attribute_protection(schema, attribute), attribute, sealed.class_id);
  if (!cls) return std::unexpected(cls.error());
  // The epoch comes from the seal, not from the class, so an older seal opens as long as `keys`
  // still has that epoch.
  const ClassKey* key = find_class_key(keys, sealed.class_id.value, sealed.epoch);
  if (key == nullptr) {
    return std::unexpected(ProtectionError::missing_key(sealed.class_id, sealed.epoch));
  }
  return open_sealed_value(**cls, *key, attribute, sealed, interner);
}

}  // namespace tavoro::db::protect
