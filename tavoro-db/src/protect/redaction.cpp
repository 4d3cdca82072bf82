#include "tavoro/db/protect/redaction.hpp"

#include "tavoro/core/sortable.hpp"
#include "tavoro/db/protect/seal.hpp"
#include "tavoro/db/protect/seal_format.hpp"

namespace tavoro::db::protect {

core::Blake3Digest redaction_digest(EntityId attribute, const core::DatomValue& plain) {
  std::string input(kRedactionDomainLabel.begin(), kRedactionDomainLabel.end());
  core::append_u64_be(attribute.value, input);
  core::encode_sortable(plain, input);
  return core::blake3_256(input);
}

std::optional<core::Sealed> redacted_surrogate(const Schema& schema, EntityId attribute,
                                               const core::DatomValue& plain) {
  const auto class_id = current_protection_class(schema, attribute);
  if (!class_id) return std::nullopt;
  const auto cls = schema.classes.find(*class_id);
  if (cls == schema.classes.end()) return std::nullopt;
  const auto digest = redaction_digest(attribute, plain);
  return core::Sealed{*class_id, cls->second.current_epoch, sealed_value_type(schema, attribute),
                      core::SharedBytes(std::span<const std::uint8_t>(digest))};
}

}  // namespace tavoro::db::protect
