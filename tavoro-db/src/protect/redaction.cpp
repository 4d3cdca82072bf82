#include "tavoro/db/protect/redaction.hpp"

#include "tavoro/core/sortable.hpp"
#include "tavoro/db/protect/seal_format.hpp"

namespace tavoro::db::protect {

// Equal values of one attribute give equal digests, so they still compare equal when redacted. The
// attribute id is part of the input, so the same value under another attribute gets a different
// digest.
core::Blake3Digest redaction_digest(EntityId attribute, const core::DatomValue& plain) {
  std::string input(kRedactionDomainLabel.begin(), kRedactionDomainLabel.end());
  core::append_u64_be(attribute.value, input);
  core::encode_sortable(plain, input);
  return core::blake3_256(input);
}

std::optional<core::Sealed> redacted_surrogate(const Schema& schema, EntityId attribute,
                                               const core::DatomValue& plain) {
  const AttributeProtection protection = attribute_protection(schema, attribute);
  if (protection.current == nullptr) return std::nullopt;
  return redacted_surrogate(protection, attribute, plain);
}

// Both `current_class` and `current` must be set, as they are dereferenced unchecked; the overload
// above returns nullopt when `current` is null.
core::Sealed redacted_surrogate(const AttributeProtection& protection, EntityId attribute,
                                const core::DatomValue& plain) {
  const auto digest = redaction_digest(attribute, plain);
  return core::Sealed{*protection.current_class, protection.current->current_epoch,
                      protection.value_type,
                      core::SharedBytes(std::span<const std::uint8_t>(digest))};
}

}  // namespace tavoro::db::protect
