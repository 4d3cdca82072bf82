// Readers for the parts of replies that the generated decoder leaves to its caller.
#pragma once

#include "tavoro/v1/peer_server.pb.h"

namespace tavoro::protocol {

// The result shape a chunk announces. UNSPECIFIED, and any number this library does not know,
// read as a relation, so the result is always one of the four named shapes.
[[nodiscard]] v1::ResultShape chunk_shape(const v1::QueryResultChunk& chunk);

}  // namespace tavoro::protocol
