// How a remote datom scan shows each typed value to the reader.
#pragma once

#include "tavoro/core/datom_value.hpp"
#include "tavoro/core/edn.hpp"
#include "tavoro/core/keyword_interner.hpp"

namespace tavoro::client {

// The EDN form of `value`: Bool, Long, Double and Str as themselves; an instant as #inst around
// its Unix milliseconds; a uuid as #uuid around its 32 lower-case hex digits; bytes as #bytes
// around two lower-case hex digits a byte; a keyword id as the keyword `interner` holds for it;
// a ref as a Long capped at 2^63-1; a sealed value as
// #tavoro/redacted {:class <Long, capped at 2^63-1>, :type :db.type/<value type>}, since the
// remote client never opens one. REQUIRES: every keyword id of `value` is in `interner` (as after
// decoding the value's datom list with it).
[[nodiscard]] core::EdnValue render_remote_datom_value(const core::DatomValue& value,
                                                       const core::KeywordInterner& interner);

}  // namespace tavoro::client
