// Segments and roots read straight from an open store.
#pragma once

#include "tavoro/peer/segment_source.hpp"
#include "tavoro/store/store.hpp"

namespace tavoro::peer {

// A source over `store`. fetch_segment gives the store's get unchanged, except that bytes that
// do not hash to the requested id fail with DigestMismatch (the id): stores such as plugins do
// not check what they return, and a segment is trusted only once its content address holds.
// fetch_root gives the store's get_root unchanged. Cannot fail.
[[nodiscard]] SharedSegmentSource store_segment_source(store::SharedStore store);

}  // namespace tavoro::peer
