// Sealing: protected values are stored encrypted under their class key, bound by the associated
// data to the class key's name and epoch, the attribute and the value type, so a sealed value
// cannot be moved to another attribute or read as another type without failing authentication.
//
// A sealed body is the cipher's output over the padded plaintext: ciphertext as long as the
// padded plaintext, then the 16-byte tag; no nonce is stored (every seal uses kSealNonce). The
// plaintext is the value's sortable form, except that a keyword travels as the sortable form of
// the Str "ns/name" (or "name"), because keyword ids differ between databases and processes.
//
// Everything here is a pure function of its inputs and runs on any thread; the only shared
// state touched is the interner's process-local part, under its own lock.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavoro/core/datom_value.hpp"
#include "tavoro/core/keyword_interner.hpp"
#include "tavoro/db/protect/attribute_protection.hpp"
#include "tavoro/db/protect/class_keys.hpp"
#include "tavoro/db/protect/protection_error.hpp"
#include "tavoro/db/schema.hpp"

namespace tavoro::db::protect {

using core::DatomValue;
using core::KeywordInterner;
using core::Sealed;

// The associated data of a seal: the seal domain label, the key id's UTF-8 bytes (no length
// prefix), the epoch (4 bytes big-endian), the attribute id (8 bytes big-endian) and the value
// type code (1 byte); key_id.size() + 27 bytes in all.
[[nodiscard]] std::vector<std::uint8_t> seal_aad(std::string_view key_id, std::uint32_t epoch,
                                                 EntityId attribute, ValueType type);

// The plaintext of `value`: its sortable form, a keyword as the Str of its text. Fails with
// Nested for a sealed value and UnresolvableKeyword for a keyword id the interner lacks.
[[nodiscard]] std::expected<std::string, SealCodecError> encode_seal_plaintext(
    const DatomValue& value, const KeywordInterner& interner);

// The value at the front of `bytes` (anything after it is padding and ignored), which must be of
// type `declared`. A keyword comes back from its text, interned as a process-local keyword when
// the interner does not know it. Fails with Malformed when nothing decodes, Nested for a sealed
// value and TypeMismatch for a value of another type (for Keyword: anything but a Str).
[[nodiscard]] std::expected<DatomValue, SealCodecError> decode_seal_plaintext(
    std::string_view bytes, ValueType declared, const KeywordInterner& interner);

// Appends zero bytes until `bytes` is a multiple of `padding` long; absent or zero padding, or a
// length already a multiple, leaves it unchanged.
void pad_seal_plaintext(std::string& bytes, std::optional<std::uint32_t> padding);

// Seals `value` for `attribute` under its current class at the class's current epoch. Equal
// inputs give equal bodies. Fails, checked in this order, with NotProtected, ClassNotInstalled,
// EntityScope, WrongValueType (a sealed value counts as its vtype), MissingKey, Codec and
// NotAuthentic (the cipher refused).
[[nodiscard]] std::expected<Sealed, ProtectionError> seal_value(const Schema& schema,
                                                                const ClassKeys& keys,
                                                                EntityId attribute,
                                                                const DatomValue& value,
                                                                const KeywordInterner& interner);

// Opens `sealed`, a value of `attribute`. Any class the attribute's timeline ever named opens,
// at any epoch whose key is held. Fails, checked in this order, with NeverSealedUnder,
// ClassNotInstalled, EntityScope, MissingKey, NotAuthentic (wrong attribute, type, epoch or key,
// or an altered body) and Codec.
[[nodiscard]] std::expected<DatomValue, ProtectionError> unseal_value(
    const Schema& schema, const ClassKeys& keys, EntityId attribute, const Sealed& sealed,
    const KeywordInterner& interner);

// The class `sealed` values of the attribute (`protection`) may be opened under: NeverSealedUnder
// when its timeline never named `class_id`, else as sealing_class. The first checks of
// unseal_value.
[[nodiscard]] std::expected<const ProtectionClass*, ProtectionError> unsealing_class(
    const Schema& schema, const AttributeProtection& protection, EntityId attribute,
    EntityId class_id);

// The last steps of unseal_value, for a caller that has checked the class (`cls`, from
// unsealing_class) and found the key of the seal's class and epoch: NotAuthentic or Codec.
[[nodiscard]] std::expected<DatomValue, ProtectionError> open_sealed_value(
    const ProtectionClass& cls, const ClassKey& key, EntityId attribute, const Sealed& sealed,
    const KeywordInterner& interner);

}  // namespace tavoro::db::protect
