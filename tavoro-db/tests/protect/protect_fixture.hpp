// A small schema with protected attributes, class keys and an interner, shared by the sealing
// and protected-read tests.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "tavoro/core/keyword.hpp"
#include "tavoro/db/protect/seal.hpp"

namespace tavoro::db::protect::testing {

inline constexpr EntityId kClassPii{500};     // key id "pii", epoch 1, padding 16
inline constexpr EntityId kClassHr{501};      // key id "hr", epoch 0, no padding
inline constexpr EntityId kClassEntity{502};  // entity scope
inline constexpr EntityId kClassGone{503};    // named by a timeline, not installed

inline constexpr EntityId kName{100};      // Str, under pii
inline constexpr EntityId kEmail{101};     // Str, under pii
inline constexpr EntityId kColor{102};     // Keyword, under pii
inline constexpr EntityId kSalary{103};    // Long, was under pii, now under hr
inline constexpr EntityId kUntyped{104};   // not in attrs, under pii
inline constexpr EntityId kOpen{105};      // Str, no timeline
inline constexpr EntityId kReleased{106};  // Str, was under pii, now unprotected
inline constexpr EntityId kScoped{107};    // Str, under the entity-scope class
inline constexpr EntityId kOrphan{108};    // Str, under a class the schema lacks

inline ProtectionClass protection_class(EntityId id, std::string key_id, std::uint32_t epoch,
                                        std::optional<std::uint32_t> padding = std::nullopt) {
  ProtectionClass cls;
  cls.id = id;
  cls.key_id = std::move(key_id);
  cls.current_epoch = epoch;
  cls.padding = padding;
  return cls;
}

inline Schema protected_schema() {
  Schema s;
  auto attr = [&](EntityId id, ValueType type) {
    Attribute a;
    a.id = id;
    a.value_type = type;
    s.attrs[id] = a;
  };
  for (EntityId id : {kName, kEmail, kOpen, kReleased, kScoped, kOrphan})
    attr(id, ValueType::Str);
  attr(kColor, ValueType::Keyword);
  attr(kSalary, ValueType::Long);
  s.classes[kClassPii] = protection_class(kClassPii, "pii", 1, 16);
  s.classes[kClassHr] = protection_class(kClassHr, "hr", 0);
  s.classes[kClassEntity] = protection_class(kClassEntity, "ent", 0);
  s.classes[kClassEntity].scope = ProtectionScope::Entity;
  auto& tl = s.protection.by_attribute;
  for (EntityId id : {kName, kEmail, kColor, kUntyped})
    tl[id] = {{1, kClassPii}};
  tl[kSalary] = {{1, kClassPii}, {5, kClassHr}};
  tl[kReleased] = {{1, kClassPii}, {7, std::nullopt}};
  tl[kScoped] = {{1, kClassEntity}};
  tl[kOrphan] = {{1, kClassGone}};
  return s;
}

// A key whose 32 bytes all equal `fill`.
inline std::shared_ptr<const ClassKey> key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(fill);
  return std::make_shared<const ClassKey>(bytes);
}

// Keys for pii at epochs 0 and 1, hr at 0 and the entity-scope class at 0.
inline ClassKeys all_keys() {
  ClassKeys keys;
  keys[{kClassPii.value, 0}] = key_of(0x10);
  keys[{kClassPii.value, 1}] = key_of(0x11);
  keys[{kClassHr.value, 0}] = key_of(0x20);
  keys[{kClassEntity.value, 0}] = key_of(0x30);
  return keys;
}

inline DatomValue keyword_value(core::KeywordInterner& interner, std::string_view text) {
  return DatomValue::keyword(core::intern_keyword(interner, core::parse_keyword(text)));
}

// The Sealed of a value that must seal.
inline Sealed must_seal(const Schema& schema, const ClassKeys& keys, EntityId attribute,
                        const DatomValue& value, const core::KeywordInterner& interner) {
  auto sealed = seal_value(schema, keys, attribute, value, interner);
  if (!sealed) ADD_FAILURE() << sealed.error().message();
  return sealed.value_or(Sealed{});
}

// A copy of `s` with `f` applied to a private copy of its body bytes.
template <class F>
Sealed with_body(const Sealed& s, F f) {
  std::string body(s.body.view());
  f(body);
  Sealed out = s;
  out.body = core::SharedBytes(std::string_view(body));
  return out;
}

}  // namespace tavoro::db::protect::testing
