// Conversions between the EDN values of queries, inputs and results and the typed values the
// engine computes with, and the coercion of a typed value to an attribute's value type.
//
// All three are pure: they read only the database's keyword interner and idents, and never fail.
#pragma once

#include <cstdint>
#include <optional>

#include "tavoro/core/datom_value.hpp"
#include "tavoro/core/edn.hpp"
#include "tavoro/core/value_type.hpp"
#include "tavoro/db/db.hpp"

namespace tavoro::query {

// The id a keyword converts to when the database never interned it (or no database is given).
// No stored datom holds it, so patterns and comparisons with such a keyword simply match nothing.
inline constexpr std::uint64_t kUnknownKeywordId = UINT64_MAX;

// The typed form of `value`, or absent when it has none: nil, symbols, collections, tags other
// than #eid, #tx, #inst and #uuid, and those tags around the wrong payload (#eid/#tx around a
// negative long, #uuid around an unreadable text). Keywords become their interned id in `db`'s
// interner (never assigning a new one), or kUnknownKeywordId. `db` may be null.
[[nodiscard]] std::optional<core::DatomValue> edn_to_value(const db::Db* db,
                                                           const core::EdnValue& value);

// The EDN form of `value`: instants, uuids and byte strings tagged (#inst, #uuid with 32
// lower-case hex digits, #bytes with two hex digits per byte), refs as longs saturated at
// 2^63 - 1, keyword ids the interner does not know as #kw around the id (-1 above 2^63 - 1),
// and sealed values in the redacted form #tavoro/redacted {:class <ident or id>, :type
// :db.type/<name>}, which carries nothing of the plaintext.
[[nodiscard]] core::EdnValue value_to_edn(const db::Db& db, const core::DatomValue& value);

// `value` converted to `type`: only longs convert (to a Double, an Instant, or a Ref when not
// negative); every other value, and a long for any other type, comes back unchanged.
[[nodiscard]] core::DatomValue coerce_value(const core::DatomValue& value, core::ValueType type);

}  // namespace tavoro::query
