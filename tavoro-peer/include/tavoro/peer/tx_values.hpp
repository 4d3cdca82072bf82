// Reading transaction data as typed values: what a value position of an outgoing transaction
// means for a given attribute, so that a protected value can be sealed before it is sent.
//
// Everything here reads an immutable database value; a keyword that the database does not know
// gets a process-local id from the database's interner (shared by every copy of it).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "tavoro/core/datom_value.hpp"
#include "tavoro/core/edn.hpp"
#include "tavoro/db/db.hpp"
#include "tavoro/peer/tx_form_error.hpp"

namespace tavoro::peer {

// A temporary id: resolved by the transactor, never by the peer.
struct TxTempId {
  std::string text;
};
// A lookup ref [attribute value], its value already coerced to the attribute's type.
struct TxLookupRef {
  core::EntityId attribute;
  core::DatomValue value;
};
using TxRef = std::variant<core::EntityId, TxTempId, TxLookupRef>;

// The typed value of `value`, nothing when it has none (nil, symbols, collections, unknown tags,
// a known tag over the wrong payload, an unreadable uuid, hex or sealed form). Keywords get
// their id in db's interner, a process-local one when it does not know them.
[[nodiscard]] std::optional<core::DatomValue> tx_value_from_edn(const db::Db& db,
                                                                const core::EdnValue& value);

// `value` as the target type would store it: a Long becomes a Double for Double, an Instant for
// Instant and a Ref for Ref when it is at least 0; everything else is returned as it is.
[[nodiscard]] core::DatomValue coerce_tx_value(core::DatomValue value, core::ValueType target);

// The attribute a lookup ref names: a known ident's entity. Fails with UnknownAttribute for an
// unknown keyword and BadForm "attribute position {}" for anything but a keyword.
[[nodiscard]] std::expected<core::EntityId, TxFormError> resolve_lookup_attribute(
    const db::Db& db, const core::EdnValue& value);

// What an entity position holds: an entity id (a Long >= 0, #eid Long >= 0, a known ident), a
// temporary id (a Str; :db/current-tx is "tavoro.tx") or a lookup ref (a vector of two). Fails
// with BadEntityPosition for negative ids and other shapes, UnknownAttribute for unknown idents
// and lookup attributes outside the schema, BadValue for a lookup value with no typed form.
[[nodiscard]] std::expected<TxRef, TxFormError> resolve_tx_ref(const db::Db& db,
                                                               const core::EdnValue& value);

// `value` as a typed value of `attribute`: a Ref attribute's value resolved as an entity
// reference (tempids refused, lookup refs looked up), any other converted and coerced. Fails
// with UnknownAttribute (attribute not in the schema, shown in its debug form) or BadValue.
[[nodiscard]] std::expected<core::DatomValue, TxFormError> resolve_tx_form(
    const db::Db& db, core::EntityId attribute, const core::EdnValue& value);

}  // namespace tavoro::peer
