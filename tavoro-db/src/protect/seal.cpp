/*
 * Seals a value under its attribute's current class: the class and type are checked, the key is
 * found, and the value is encoded, padded and encrypted. The helpers for associated data and
 * plaintext are shared with unsealing, so a change to either format makes existing seals
 * unreadable. Equal inputs give equal seals.
 */
#include "tavoro/db/protect/seal.hpp"

#include <algorithm>
#include <utility>

#include "plaintext_bytes.hpp"
#include "tavoro/core/aes_gcm_siv.hpp"
#include "tavoro/core/coding.hpp"
#include "tavoro/core/keyword.hpp"
#include "tavoro/core/sortable.hpp"
#include "tavoro/db/protect/seal_format.hpp"

namespace tavoro::db::protect {
namespace {

using core::DatomKind;

// The type a value claims: a sealed value its plaintext's type, any other its own variant.
ValueType claimed_type(const DatomValue& value) {
  if (value.is(DatomKind::Sealed)) return value.as_sealed().vtype;
  // The cast relies on both enumerations giving the same number to the same type.
  return static_cast<ValueType>(value.kind());
}

}  // namespace

// Binds the ciphertext to its key id, epoch, attribute and type. Opening must rebuild exactly
// these bytes, or authentication fails.
std::vector<std::uint8_t> seal_aad(std::string_view key_id, std::uint32_t epoch, EntityId attribute,
                                   ValueType type) {
  // The 13 is 4 bytes of epoch, 8 of attribute id and 1 of type. A key id of 5 characters thus
  // needs 18 bytes after the label.
  std::vector<std::uint8_t> aad(kSealDomainLabel.size() + key_id.size() + 13);
  std::uint8_t* at = std::ranges::copy(kSealDomainLabel, aad.data()).out;
  at = std::ranges::copy(byte_span(key_id), at).out;
  at = std::ranges::copy(core::big_endian(epoch), at).out;
  at = std::ranges::copy(core::big_endian(attribute.value), at).out;
  *at = static_cast<std::uint8_t>(type);
  return aad;
}

std::expected<std::string, SealCodecError> encode_seal_plaintext(const DatomValue& value,
                                                                 const KeywordInterner& interner) {
  if (value.is(DatomKind::Sealed)) return std::unexpected(SealCodecError::nested());
  if (!value.is(DatomKind::Keyword)) return core::encode_sortable_bytes(value);
  // A keyword is sealed as its text, since its id means something only to the interner that issued
  // it.
  const std::uint64_t id = value.as_keyword();
  const auto keyword = core::keyword_for_id(interner, id);
  if (!keyword) return std::unexpected(SealCodecError::unresolvable_keyword(id));
  return core::encode_sortable_bytes(DatomValue::str(core::keyword_text(*keyword)));
}

std::expected<DatomValue, SealCodecError> decode_seal_plaintext(std::string_view bytes,
                                                                ValueType declared,
                                                                const KeywordInterner& interner) {
  // Bytes left over after the decoded value are not looked at, which is what lets padding stay in
  // place.
  auto decoded = core::decode_sortable(bytes);
  if (!decoded) return std::unexpected(SealCodecError::malformed(decoded.error()));
  DatomValue& value = decoded->value;
  if (value.is(DatomKind::Sealed)) return std::unexpected(SealCodecError::nested());
  const auto actual = static_cast<ValueType>(value.kind());
  // A keyword comes back as a string, so the declared type decides whether to intern it again.
  if (declared == ValueType::Keyword) {
    if (actual != ValueType::Str) {
      return std::unexpected(SealCodecError::type_mismatch(actual, declared));
    }
    const auto keyword = core::parse_keyword(value.as_str());
    return DatomValue::keyword(core::intern_local_keyword(interner, keyword));
  }
  if (actual != declared) return std::unexpected(SealCodecError::type_mismatch(actual, declared));
  return std::move(value);
}

// Fills up to the next multiple of `padding`: 21 bytes with a padding of 16 leave a rest of 5, so
// 11 zeros make 32. A length that is already a multiple gains nothing.
void pad_seal_plaintext(std::string& bytes, std::optional<std::uint32_t> padding) {
  if (!padding || *padding == 0) return;
  const std::size_t rest = bytes.size() % *padding;
  if (rest != 0) bytes.append(*padding - rest, '\0');
}

std::expected<Sealed, ProtectionError> seal_value(const Schema& schema, const ClassKeys& keys,
                                                  EntityId attribute, const DatomValue& value,
                                                  const KeywordInterner& interner) {
  const auto current = current_protection_class(schema, attribute);
  if (!current) return std::unexpected(ProtectionError::not_protected(attribute));
  const EntityId class_id = *current;
  const auto cls = sealing_class(schema, class_id);
  if (!cls) return std::unexpected(cls.error());
  const ValueType type = sealed_value_type(schema, attribute);
  // A value that is already sealed can pass here by its declared type, but encode_seal_plaintext
  // then refuses it as nested.
  if (claimed_type(value) != type) {
    return std::unexpected(ProtectionError::wrong_value_type(attribute, type));
  }
  const std::uint32_t epoch = (*cls)->current_epoch;
  // New seals use the class's current epoch, so holding only an older key is not enough.
  const ClassKey* key = find_class_key(keys, class_id.value, epoch);
  if (key == nullptr) return std::unexpected(ProtectionError::missing_key(class_id, epoch));
  auto plaintext = encode_seal_plaintext(value, interner);
  if (!plaintext) return std::unexpected(ProtectionError::codec_failure(plaintext.error()));
  pad_seal_plaintext(*plaintext, (*cls)->padding);
  // The nonce is the same for every seal, which makes sealing deterministic. AES-GCM-SIV is
  // designed to tolerate a repeated nonce; plain GCM would not.
  auto body = core::aes_gcm_siv_encrypt(key->bytes(), kSealNonce,
                                        seal_aad((*cls)->key_id, epoch, attribute, type),
                                        byte_span(*plaintext));
  // Wiped before the result is checked, so that a failed encryption clears it too.
  wipe(*plaintext);
  if (!body) return std::unexpected(ProtectionError::not_authentic(class_id, epoch));
  return Sealed{class_id, epoch, type, core::SharedBytes(std::span<const std::uint8_t>(*body))};
}

}  // namespace tavoro::db::protect
