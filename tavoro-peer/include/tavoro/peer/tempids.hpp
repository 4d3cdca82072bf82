// The tempid map of a transaction reply: which entity id each tempid of the transaction received.
// Shared by every connection kind that reads a transaction reply.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>

#include "tavoro/peer/peer_error.hpp"

namespace tavoro::peer {

// Tempid text to entity id, ordered by tempid text.
using TempidMap = std::map<std::string, std::uint64_t>;

// Decodes the `tempids` bytes of a transaction reply: one wire-form EDN map from strings to
// non-negative longs. Result: the map (a key met twice keeps its last value). Failures, the first
// failing entry deciding: the Wire error when the bytes do not decode; Protocol "tempids must be a
// map" for any other value; Protocol "bad tempid entry" for a key that is not a string or a value
// that is not a long; Protocol "bad entity id" for a negative long. Nothing is returned on failure.
[[nodiscard]] std::expected<TempidMap, PeerError> decode_tempids(
    std::span<const std::uint8_t> bytes);

}  // namespace tavoro::peer
