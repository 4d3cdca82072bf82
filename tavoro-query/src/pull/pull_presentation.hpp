// What a pull shows a reader of one stored value, and which reverse attributes it may follow.
//
// Interim: the protected-reads layer of the database value (readers with class keys and their
// unseal cache) is not in the tree yet, and its reader type is only declared. Until it is, a view
// with a reader is treated as a reader that holds no class key: protected values are shown,
// hidden or refused by their current class's policies, never unsealed. When that layer lands,
// this pair becomes a thin mapping of its presented values and visibility test.
#pragma once

#include <expected>
#include <optional>

#include "tavoro/core/datom_value.hpp"
#include "tavoro/db/db.hpp"
#include "tavoro/query/exec/protection_view.hpp"
#include "tavoro/query/query_error.hpp"

namespace tavoro::query {

// The value `view` lets its reader see of `value`, stored under `attribute` on `entity`: the value
// (possibly still sealed, which renderers show redacted), or absent when it is hidden. Fails with
// ProtectionUnreadable (the class id) when the class demands an error, or with Type carrying the
// protection failure's text.
[[nodiscard]] std::expected<std::optional<core::DatomValue>, QueryEngineError> present_pulled_value(
    const db::Db& db, const ProtectionView& view, core::EntityId attribute, core::EntityId entity,
    const core::DatomValue& value);

// False exactly when the view hides `attribute` from its reader.
[[nodiscard]] bool pulled_attribute_visible(const ProtectionView& view,
                                            core::EntityId attribute) noexcept;

}  // namespace tavoro::query
