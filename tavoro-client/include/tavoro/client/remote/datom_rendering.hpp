// How a remote datom scan shows each typed value to the reader.
#pragma once

#include <vector>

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

// Renders the values of one datom scan. It owns the scan's keyword interner (decode the scan's
// datom lists with `interner()`), and renders each keyword once: every row holding it shares it.
class DatomScanRenderer {
 public:
  [[nodiscard]] core::KeywordInterner& interner() noexcept { return interner_; }

  // As render_remote_datom_value with the scan's interner.
  [[nodiscard]] core::EdnValue render(const core::DatomValue& value);

 private:
  core::KeywordInterner interner_;
  // Rendered keywords by id (the interner's ids run from 0 up); Nil where none is rendered yet.
  std::vector<core::EdnValue> keywords_;
};

}  // namespace tavoro::client
