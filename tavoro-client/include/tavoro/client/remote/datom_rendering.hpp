// How a remote datom scan shows each typed value to the reader.
#pragma once

#include <cstdint>
#include <vector>

#include "tavoro/core/datom_value.hpp"
#include "tavoro/core/edn.hpp"
#include "tavoro/core/edn_block_builder.hpp"
#include "tavoro/core/keyword_interner.hpp"

namespace tavoro::client {

// Renders the values of one datom scan for the reader. It owns the scan's keyword interner
// (decode the scan's datom lists with `interner()`) and builds texts, instants, uuids and bytes
// into one shared block; every value it returns stays valid after the renderer and the decoded
// datoms are gone, for as long as the value or a copy of it lives.
class DatomScanRenderer {
 public:
  [[nodiscard]] core::KeywordInterner& interner() noexcept { return interner_; }

  // The EDN form of `value`: Bool, Long, Double and Str as themselves; an instant as #inst around
  // its Unix milliseconds; a uuid as #uuid around its 32 lower-case hex digits; bytes as #bytes
  // around two lower-case hex digits a byte; a keyword id as the keyword the interner holds for
  // it (rendered once per id and shared by every row holding it); a ref as a Long capped at
  // 2^63-1; a sealed value as
  // #tavoro/redacted {:class <Long, capped at 2^63-1>, :type :db.type/<value type>}, since the
  // remote client never opens one. REQUIRES: every keyword id of `value` is in the interner (as
  // after decoding the value's datom list with it).
  [[nodiscard]] core::EdnValue render(const core::DatomValue& value);

 private:
  [[nodiscard]] core::EdnValue render_keyword(std::uint64_t id);

  core::KeywordInterner interner_;
  core::EdnBlockBuilder block_;
  // Rendered keywords by id (the interner's ids run from 0 up); Nil where none is rendered yet.
  std::vector<core::EdnValue> keywords_;
};

}  // namespace tavoro::client
