// The errors of sealing and unsealing protected values. Neither ever carries key bytes or
// plaintext, so both are safe to show and to log.
#pragma once

#include <cstdint>
#include <string>

#include "tavoro/core/entity_id.hpp"
#include "tavoro/core/sortable.hpp"
#include "tavoro/core/value_type.hpp"

namespace tavoro::db::protect {

using core::EntityId;
using core::ValueType;

// A seal plaintext that cannot be written or read back.
struct SealCodecError {
  // The numeric values are the variants' stable tags.
  enum class Kind : std::uint8_t {
    Nested = 0,               // a sealed value inside a seal
    UnresolvableKeyword = 1,  // `keyword_id`: unknown to the interner
    Malformed = 2,            // `sortable`: the plaintext does not decode
    TypeMismatch = 3,         // `actual`, `declared`
  };

  Kind kind = Kind::Nested;
  std::uint64_t keyword_id = 0;
  core::SortableError sortable{};
  ValueType actual = ValueType::Bool;
  ValueType declared = ValueType::Bool;

  [[nodiscard]] static SealCodecError nested() noexcept { return {.kind = Kind::Nested}; }
  [[nodiscard]] static SealCodecError unresolvable_keyword(std::uint64_t id) noexcept {
    return {.kind = Kind::UnresolvableKeyword, .keyword_id = id};
  }
  [[nodiscard]] static SealCodecError malformed(core::SortableError error) noexcept {
    return {.kind = Kind::Malformed, .sortable = error};
  }
  [[nodiscard]] static SealCodecError type_mismatch(ValueType actual, ValueType declared) noexcept {
    return {.kind = Kind::TypeMismatch, .actual = actual, .declared = declared};
  }

  // "sealed values cannot nest", "unresolvable keyword id 7", "malformed seal plaintext: ...",
  // "seal plaintext holds a Long where the header declares Str".
  [[nodiscard]] std::string message() const;

  friend bool operator==(const SealCodecError&, const SealCodecError&) = default;
};

// Why a value could not be sealed or unsealed.
struct ProtectionError {
  // The numeric values are the variants' stable tags.
  enum class Kind : std::uint8_t {
    NotProtected = 0,       // `attribute`
    ClassNotInstalled = 1,  // `class_id`
    MissingKey = 2,         // `class_id`, `epoch`
    NotAuthentic = 3,       // `class_id`, `epoch`
    EntityScope = 4,        // `class_id`
    Codec = 5,              // `codec`
    WrongValueType = 6,     // `attribute`, `value_type`: the attribute's type
    NeverSealedUnder = 7,   // `attribute`, `class_id`
  };

  Kind kind = Kind::NotProtected;
  EntityId attribute{};
  EntityId class_id{};
  std::uint32_t epoch = 0;
  ValueType value_type = ValueType::Bool;
  SealCodecError codec{};

  [[nodiscard]] static ProtectionError not_protected(EntityId attribute) noexcept {
    return {.kind = Kind::NotProtected, .attribute = attribute};
  }
  [[nodiscard]] static ProtectionError class_not_installed(EntityId class_id) noexcept {
    return {.kind = Kind::ClassNotInstalled, .class_id = class_id};
  }
  [[nodiscard]] static ProtectionError missing_key(EntityId class_id,
                                                   std::uint32_t epoch) noexcept {
    return {.kind = Kind::MissingKey, .class_id = class_id, .epoch = epoch};
  }
  [[nodiscard]] static ProtectionError not_authentic(EntityId class_id,
                                                     std::uint32_t epoch) noexcept {
    return {.kind = Kind::NotAuthentic, .class_id = class_id, .epoch = epoch};
  }
  [[nodiscard]] static ProtectionError entity_scope(EntityId class_id) noexcept {
    return {.kind = Kind::EntityScope, .class_id = class_id};
  }
  [[nodiscard]] static ProtectionError codec_failure(SealCodecError error) noexcept {
    return {.kind = Kind::Codec, .codec = error};
  }
  [[nodiscard]] static ProtectionError wrong_value_type(EntityId attribute,
                                                        ValueType type) noexcept {
    return {.kind = Kind::WrongValueType, .attribute = attribute, .value_type = type};
  }
  [[nodiscard]] static ProtectionError never_sealed_under(EntityId attribute,
                                                          EntityId class_id) noexcept {
    return {.kind = Kind::NeverSealedUnder, .attribute = attribute, .class_id = class_id};
  }

  // The fixed text of the variant ("attribute 10 is not protected", ...); a wrapped codec error
  // shows its own message unchanged after "seal plaintext: ".
  [[nodiscard]] std::string message() const;

  friend bool operator==(const ProtectionError&, const ProtectionError&) = default;
};

// The same texts as error.message(), for interpolation into other messages.
[[nodiscard]] std::string display_seal_codec_error(const SealCodecError& error);
[[nodiscard]] std::string display_protection_error(const ProtectionError& error);

}  // namespace tavoro::db::protect
