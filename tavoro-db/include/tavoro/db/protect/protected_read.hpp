// Protected reads: what one reader may see of one datom value. Every value that a query, a pull
// or a datom scan hands out passes through here, decided by the reader's keys and the policies
// of the attribute's current protection class.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <utility>

#include "tavoro/core/datom_value.hpp"
#include "tavoro/core/keyword_interner.hpp"
#include "tavoro/db/protect/protection_error.hpp"
#include "tavoro/db/protect/protection_reader.hpp"
#include "tavoro/db/schema.hpp"

namespace tavoro::db::protect {

// The outcome for one value.
struct PresentedValue {
  enum class Kind : std::uint8_t {
    Value,       // `value`: what the reader sees; may still be sealed (renderers redact it)
    Hidden,      // the reader must not see the value: the datom counts as absent
    Unreadable,  // `class_id`: the class demands an error from readers without its key
    Failed,      // `error`: reading failed
  };

  Kind kind = Kind::Value;
  core::DatomValue value{};
  EntityId class_id{};
  ProtectionError error{};

  [[nodiscard]] static PresentedValue shown(core::DatomValue v) noexcept {
    return {.kind = Kind::Value, .value = std::move(v)};
  }
  [[nodiscard]] static PresentedValue hidden() noexcept { return {.kind = Kind::Hidden}; }
  [[nodiscard]] static PresentedValue unreadable(EntityId class_id) noexcept {
    return {.kind = Kind::Unreadable, .class_id = class_id};
  }
  [[nodiscard]] static PresentedValue failed(ProtectionError e) noexcept {
    return {.kind = Kind::Failed, .error = e};
  }
};

// A reader's view for one request. Both parts are shared handles; a view is cheap to copy.
struct ProtectionView {
  // Absent: values are shown as stored.
  std::shared_ptr<ProtectionReader> reader;
  // Attributes whose values this reader must not see at all; absent means none.
  std::shared_ptr<const std::set<EntityId>> hidden;
};

// What `reader` sees of `value`, a value of `attribute` on `entity` (carried along, never
// decides anything):
// - attribute not currently protected: the value as stored, sealed or not;
// - its current class missing from the schema: Failed (ClassNotInstalled);
// - sealed, with the key of its class and epoch held: the unsealed value (cached), or Failed
//   with unseal_value's error;
// - sealed, key not held: by the current class's on_missing_key, Redact -> the sealed value,
//   Hide -> Hidden, Error -> Unreadable (current class);
// - plain, with the current class's key at its current epoch held, or the class passing legacy
//   plaintext through: the value;
// - plain otherwise: by on_missing_key, Error -> Unreadable, Hide -> Hidden, Redact -> the
//   redacted surrogate.
// Safe to call from many threads on one reader; the cache lock is never held while decrypting.
[[nodiscard]] PresentedValue unseal_or_redact(ProtectionReader& reader, const Schema& schema,
                                              const core::KeywordInterner& interner,
                                              EntityId attribute, EntityId entity,
                                              const core::DatomValue& value);

// Hidden when the view hides the attribute; else unseal_or_redact with the view's reader when it
// has one; else the value as stored.
[[nodiscard]] PresentedValue present_sealed_value(const ProtectionView& view, const Schema& schema,
                                                  const core::KeywordInterner& interner,
                                                  EntityId attribute, EntityId entity,
                                                  const core::DatomValue& value);

// False exactly when the view has a hidden set holding the attribute.
[[nodiscard]] bool is_attribute_visible(const ProtectionView& view, EntityId attribute) noexcept;

// Lets go of the caller's handles on the view's reader and hidden set once a request has
// finished, and passes its result through unchanged.
template <class Result>
[[nodiscard]] Result release_protection_view(ProtectionView&& view, Result result) {
  view.reader.reset();
  view.hidden.reset();
  return result;
}

}  // namespace tavoro::db::protect
