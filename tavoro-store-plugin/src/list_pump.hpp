// Feeding a BlobIdStream from a plugin's list cursor.
#pragma once

#include <string>

#include "tavoro/store/store.hpp"
#include "tavoro/store_abi/store_plugin.h"

namespace tavoro::store_plugin {

// The ids a listing task asks the cursor for at a time, and the room of the channel to the reader.
inline constexpr std::size_t kListBatch = 64;

// Starts the task that owns `cursor` and feeds the returned stream: it asks the cursor for the
// next 64 ids, sends each valid one and a BackendFailed error naming `kind` for each invalid one,
// and starts over, until the cursor gives an empty list (the stream ends), fails (its error is
// the last item), or the reader has dropped the stream (the task ends at its next send). The
// cursor is dropped when the task ends.
[[nodiscard]] store::BlobIdStream pump_list_cursor(tavoro_list_cursor cursor, std::string kind);

}  // namespace tavoro::store_plugin
