// Sealing of outgoing transaction data: every value of a protected attribute is replaced by its
// sealed text form before the transaction leaves for the transactor, so plaintext of a protected
// attribute never travels. A value already in sealed text form passes as it is.
//
// Protected values are found wherever an attribute names them: in list forms ([op e a v ...],
// written as a vector or a list), where the attribute is a keyword ident or an entity id; and in
// map forms, where a key is such an attribute, including maps nested as values (also inside
// vectors) down to the wire nesting limit. Transaction-function forms and reverse-reference keys
// are not examined.
#pragma once

#include <expected>
#include <vector>

#include "tavoro/core/edn.hpp"
#include "tavoro/db/db.hpp"
#include "tavoro/db/protect/protection_reader.hpp"
#include "tavoro/peer/peer_error.hpp"

namespace tavoro::peer {

// The forms with every protected value sealed under the key `state` holds for its class at the
// class's current epoch, in the same order. When db's schema protects no attribute the forms are
// returned untouched and `state` is not consulted; forms without protected values are never
// rebuilt. Fails with PeerError::TxForm (a value that cannot be read for its attribute, or
// nesting deeper than the wire allows), PeerError::NoClassKey (no key held for the class) or
// PeerError::Protection; nothing of the forms is returned then.
[[nodiscard]] std::expected<std::vector<core::EdnValue>, PeerError> seal_tx_data(
    const db::Db& db, const db::protect::ProtectionReader& state,
    std::vector<core::EdnValue> forms);

}  // namespace tavoro::peer
