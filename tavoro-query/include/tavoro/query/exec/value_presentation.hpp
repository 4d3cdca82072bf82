// What a reader may see of a datom value, as the evaluator asks it: each value a scan, missing?
// or get-else reads passes through here before it is compared or bound.
//
// The protected-reads layer of the database value (readers holding class keys, unsealing,
// redacted surrogates) is not built yet. Until it is, present_sealed_value applies the one part
// of it the placeholder view can express, the hidden-attribute set, and shows every other value
// as stored: a view without a reader sees sealed values still sealed. When that layer lands, its
// PresentedValue and present_sealed_value take the place of the ones below, and
// present_datom_value keeps its contract.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "tavoro/core/datom_value.hpp"
#include "tavoro/core/entity_id.hpp"
#include "tavoro/core/keyword_interner.hpp"
#include "tavoro/db/db.hpp"
#include "tavoro/query/exec/protection_view.hpp"
#include "tavoro/query/query_error.hpp"

namespace tavoro::query {

struct ExecContext;

// The outcome for one value.
struct PresentedValue {
  enum class Kind : std::uint8_t {
    Value = 0,       // `value`: what the reader sees (possibly still sealed, shown redacted)
    Hidden = 1,      // the reader must not see the value: the datom counts as absent
    Unreadable = 2,  // `class_id`: the class's policy demands an error
    Failed = 3,      // `failure`: the protection error's message
  };

  Kind kind = Kind::Value;
  core::DatomValue value;
  std::uint64_t class_id = 0;
  std::string failure;
};

// False exactly when the view hides the attribute.
[[nodiscard]] bool is_attribute_visible(const ProtectionView& view,
                                        core::EntityId attribute) noexcept;

// True when the view shows every value as stored (no reader, no hidden set): callers on hot
// paths may then skip presenting values one by one.
[[nodiscard]] bool presents_as_stored(const ProtectionView& view) noexcept;

// What `view` lets its reader see of `value`, stored under `attribute` of `entity` in a database
// with `schema` and `interner`. Hidden when the view hides the attribute; otherwise the value as
// stored.
[[nodiscard]] PresentedValue present_sealed_value(const ProtectionView& view,
                                                  const db::Schema& schema,
                                                  const core::KeywordInterner* interner,
                                                  core::EntityId attribute, core::EntityId entity,
                                                  const core::DatomValue& value);

// The value the context's reader sees of a datom value of `db`, or absent when it is hidden.
// Fails with ProtectionUnreadable (the class id) when the class's policy demands an error, and
// with Type carrying the protection error's message when reading fails.
[[nodiscard]] std::expected<std::optional<core::DatomValue>, QueryEngineError> present_datom_value(
    const ExecContext& context, const db::Db& db, core::EntityId attribute, core::EntityId entity,
    const core::DatomValue& value);

}  // namespace tavoro::query
