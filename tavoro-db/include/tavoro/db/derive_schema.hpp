// Schema changes from the datoms of one transaction.
#pragma once

#include <cstdint>
#include <span>

#include "tavoro/core/datom.hpp"
#include "tavoro/core/keyword_interner.hpp"
#include "tavoro/db/schema.hpp"

namespace tavoro::db {

// Applies the schema datoms among `datoms` (one transaction with basis `t`, in transaction
// order) to `schema` and `idents`, which are the caller's private copies. Keyword values are
// resolved through `interner`, read only. Never fails: datoms that make no sense are ignored.
//
// The net value of each (entity, schema attribute) is applied in (e, a) order; an entity becomes
// an attribute only through a :db/valueType naming a known type (in this transaction or an
// earlier one), and its other schema datoms apply to that record.
void derive_schema(Schema& schema, Idents& idents, const core::KeywordInterner& interner,
                   std::uint64_t t, std::span<const core::Datom> datoms);

}  // namespace tavoro::db
