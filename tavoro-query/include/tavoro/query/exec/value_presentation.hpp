// What a reader may see of a datom value, as the evaluator asks it: each value a scan, missing?
// or get-else reads passes through the context's protection view before it is compared or
// bound.
#pragma once

#include <expected>
#include <optional>

#include "tavoro/core/datom_value.hpp"
#include "tavoro/core/entity_id.hpp"
#include "tavoro/db/db.hpp"
#include "tavoro/query/exec/protection_view.hpp"
#include "tavoro/query/query_error.hpp"

namespace tavoro::query {

struct ExecContext;

// True when the view shows every value as stored (no reader, no hidden set): callers on hot
// paths may then skip presenting values one by one.
[[nodiscard]] bool presents_as_stored(const ProtectionView& view) noexcept;

// The value the context's reader sees of a datom value of `db` stored under `attribute` of
// `entity` (unsealed, still sealed or redacted as the attribute's class says), or absent when it
// is hidden. Fails with ProtectionUnreadable (the class id) when the class demands an error from
// readers without its key, and with Type carrying the protection error's message when reading
// fails.
[[nodiscard]] std::expected<std::optional<core::DatomValue>, QueryEngineError> present_datom_value(
    const ExecContext& context, const db::Db& db, core::EntityId attribute, core::EntityId entity,
    const core::DatomValue& value);

// The same for a view outside any run (pull evaluates patterns with a view of its own).
[[nodiscard]] std::expected<std::optional<core::DatomValue>, QueryEngineError> present_in_view(
    const ProtectionView& view, const db::Db& db, core::EntityId attribute, core::EntityId entity,
    const core::DatomValue& value);

}  // namespace tavoro::query
