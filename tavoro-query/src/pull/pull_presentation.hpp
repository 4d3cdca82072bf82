// What a pull shows a reader of one stored value, and which reverse attributes it may follow:
// the protected-reads layer's answers in the query engine's terms.
#pragma once

#include <expected>
#include <optional>

#include "tavoro/core/datom_value.hpp"
#include "tavoro/db/db.hpp"
#include "tavoro/query/exec/protection_view.hpp"
#include "tavoro/query/query_error.hpp"

namespace tavoro::query {

// The value `view` lets its reader see of `value`, stored under `attribute` on `entity`: the value
// (unsealed, or still sealed or redacted as the class says, which renderers show redacted), or
// absent when it is hidden. Fails with ProtectionUnreadable (the class id) when the class demands
// an error, or with Type carrying the protection error's text.
[[nodiscard]] std::expected<std::optional<core::DatomValue>, QueryEngineError> present_pulled_value(
    const db::Db& db, const ProtectionView& view, core::EntityId attribute, core::EntityId entity,
    const core::DatomValue& value);

// False exactly when the view hides `attribute` from its reader.
[[nodiscard]] bool pulled_attribute_visible(const ProtectionView& view,
                                            core::EntityId attribute) noexcept;

}  // namespace tavoro::query
