// The built-in attributes every database has, and their idents.
#pragma once

#include <utility>
#include <vector>

#include "tavoro/db/schema.hpp"

namespace tavoro::db {

// Ids of the built-in attributes with behaviour in the data model.
inline constexpr EntityId kDbIdent{10};
inline constexpr EntityId kDbValueType{40};
inline constexpr EntityId kDbCardinality{41};
inline constexpr EntityId kDbUnique{42};
inline constexpr EntityId kDbIsComponent{43};
inline constexpr EntityId kDbIndex{44};
inline constexpr EntityId kDbNoHistory{45};
inline constexpr EntityId kDbTxInstant{50};
inline constexpr EntityId kDbDoc{62};
inline constexpr EntityId kDbProtection{80};
inline constexpr EntityId kDbRetired{81};

// True for the ten attributes that steer the schema itself (ids 10, 40 to 45, 62, 80, 81).
[[nodiscard]] constexpr bool is_schema_attribute(EntityId a) noexcept {
  return a == kDbIdent || (a.value >= kDbValueType.value && a.value <= kDbNoHistory.value) ||
         a == kDbDoc || a == kDbProtection || a == kDbRetired;
}

// The 44 built-in attributes with their idents, in installation order. Built afresh on every
// call.
[[nodiscard]] std::vector<std::pair<Keyword, Attribute>> bootstrap_attributes();

// Inserts every built-in attribute into schema.attrs, replacing the record its id had.
void install_bootstrap_attributes(Schema& schema);

// install_bootstrap_attributes, then each built-in ident into both maps of `idents`, replacing
// earlier entries of the same keys.
void install_bootstrap_schema(Schema& schema, Idents& idents);

}  // namespace tavoro::db
