// The readings of entity and attribute ids that data patterns and special forms share.
#pragma once

#include <cstdint>
#include <optional>

#include "tavoro/core/datom_value.hpp"
#include "tavoro/core/edn.hpp"
#include "tavoro/core/entity_id.hpp"
#include "tavoro/db/db.hpp"
#include "tavoro/db/idents.hpp"

namespace tavoro::query {

// The id a typed value stands for: a Ref's id, or a non-negative Long's number.
[[nodiscard]] inline std::optional<core::EntityId> entity_id_of(
    const core::DatomValue& value) noexcept {
  if (value.is(core::DatomKind::Ref)) return value.as_ref();
  if (value.is(core::DatomKind::Long) && value.as_long() >= 0)
    return core::EntityId{static_cast<std::uint64_t>(value.as_long())};
  return std::nullopt;
}

// The attribute id a constant spells as a number: a non-negative long, bare or inside #eid.
[[nodiscard]] inline std::optional<core::EntityId> attribute_number(const core::EdnValue& c) {
  const core::EdnValue* n = &c;
  if (c.is(core::EdnKind::Tagged)) {
    if (c.tag() != "eid") return std::nullopt;
    n = &c.tagged_value();
  }
  if (!n->is(core::EdnKind::Long) || n->as_long() < 0) return std::nullopt;
  return core::EntityId{static_cast<std::uint64_t>(n->as_long())};
}

// The entity the keyword names in the database's idents.
[[nodiscard]] inline std::optional<core::EntityId> ident_of(const db::Db& db,
                                                            const core::Keyword& keyword) {
  if (!db.idents) return std::nullopt;
  return db::lookup_ident(*db.idents, keyword);
}

}  // namespace tavoro::query
