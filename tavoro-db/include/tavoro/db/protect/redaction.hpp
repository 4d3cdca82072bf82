// Redaction: what a reader without the class key sees of a plain value of a protected
// attribute. The surrogate is shaped like a sealed value but its body is a digest, so it can
// never be unsealed, while equal plain values of one attribute still give equal surrogates and
// grouping and counting keep working on redacted data.
#pragma once

#include <optional>

#include "tavoro/core/blake3.hpp"
#include "tavoro/core/datom_value.hpp"
#include "tavoro/db/protect/attribute_protection.hpp"
#include "tavoro/db/schema.hpp"

namespace tavoro::db::protect {

// BLAKE3-256 over the redaction domain label, the attribute id (8 bytes big-endian) and the
// sortable form of `plain` (a keyword contributes its interned id). REQUIRES: `plain` is not
// sealed.
[[nodiscard]] core::Blake3Digest redaction_digest(EntityId attribute,
                                                  const core::DatomValue& plain);

// The surrogate of `plain` as a value of `attribute`: a Sealed of the attribute's current class,
// at that class's current epoch, with the attribute's value type (Str when the schema lacks the
// attribute) and the redaction digest as body. Absent when the attribute's current class is
// none or missing from the schema. REQUIRES: `plain` is not sealed.
[[nodiscard]] std::optional<core::Sealed> redacted_surrogate(const Schema& schema,
                                                             EntityId attribute,
                                                             const core::DatomValue& plain);

// The same from the attribute's protection, already looked up. REQUIRES: its current class is
// installed (`protection.current` is set); `plain` is not sealed.
[[nodiscard]] core::Sealed redacted_surrogate(const AttributeProtection& protection,
                                              EntityId attribute, const core::DatomValue& plain);

}  // namespace tavoro::db::protect
