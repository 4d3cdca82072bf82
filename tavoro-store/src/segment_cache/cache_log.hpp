// The segment cache's warnings: structured events under one target.
#pragma once

#include <string>
#include <utility>

#include "tavoro/runtime/diagnostics.hpp"
#include "tavoro/store/segment_cache/io_error.hpp"
#include "tavoro/store/segment_cache/segment_id.hpp"

namespace tavoro::store {

inline constexpr const char* kCacheLogTarget = "tavoro_store::segment_cache";

// A warning about one segment, with the fields `error` and `segment_id`.
inline void warn_segment(std::string message, const IoError& error, const SegmentId& id) {
  runtime::warn(kCacheLogTarget, std::move(message),
                {{"error", error.message()}, {"segment_id", std::string(segment_id_text(id))}});
}

}  // namespace tavoro::store
