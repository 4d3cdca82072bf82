// The segment cache's warnings: structured events under one target.
#pragma once

#include <string>
#include <utility>

#include "tavoro/runtime/diagnostics.hpp"
#include "tavoro/store/blob_id.hpp"
#include "tavoro/store/segment_cache/io_error.hpp"

namespace tavoro::store {

inline constexpr const char* kCacheLogTarget = "tavoro_store::segment_cache";

// A warning about one segment, with the fields `error` and `segment_id`.
inline void warn_segment(std::string message, const IoError& error, const BlobId& id) {
  runtime::warn(kCacheLogTarget, std::move(message),
                {{"error", error.text}, {"segment_id", std::string(id.text())}});
}

}  // namespace tavoro::store
