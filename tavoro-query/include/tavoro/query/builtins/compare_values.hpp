// The comparison behind every ordering operation of the query engine: the comparison builtins,
// min and max, and the sorting aggregates.
//
// Numbers compare across kinds by numeric value (Long 1 equals Double 1.0, an Instant compares by
// its milliseconds, a Ref by its id); other values compare only with values of their own kind.
#pragma once

#include <compare>
#include <expected>

#include "tavoro/core/datom_value.hpp"
#include "tavoro/query/query_error.hpp"

namespace tavoro::query {

// The ordering of `a` and `b`:
// - a sealed operand fails with ProtectionUnreadable carrying the class of `a` when `a` is sealed,
//   else of `b`;
// - two integers (Long, Instant, Ref below 2^63) compare as signed 64-bit numbers; an integer and
//   a Double compare as doubles (the integer rounded to the nearest) by the total order of
//   doubles, so -0.0 sorts before 0 and NaNs sit at the ends by sign;
// - Bool, Uuid, Keyword (by interned id), Str and Bytes compare with their own kind;
// - anything else fails with Type "cannot compare {} with {}" (the two debug forms).
// Not a strict weak order when integers and doubles near 2^53 are mixed; sorts that use it must
// not rely on transitivity.
[[nodiscard]] std::expected<std::strong_ordering, QueryEngineError> compare_values(
    const core::DatomValue& a, const core::DatomValue& b);

}  // namespace tavoro::query
