// The ident tables: keywords naming entities, and entities' current keywords.
#pragma once

#include <optional>

#include "tavoro/core/schema_records.hpp"

namespace tavoro::db {

// Maps `id` to `keyword` in by_id (the entity's old keyword, if any, is dropped from by_id only),
// then `keyword` to `id` in by_keyword. An earlier keyword of the same entity therefore stays in
// by_keyword and keeps resolving to it: queries written against a renamed ident go on working.
void ident_insert(core::Idents& idents, const core::Keyword& keyword, core::EntityId id);

// The entity named by `keyword`.
[[nodiscard]] std::optional<core::EntityId> lookup_ident(const core::Idents& idents,
                                                         const core::Keyword& keyword);

}  // namespace tavoro::db
