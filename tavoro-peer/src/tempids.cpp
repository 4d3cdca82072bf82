/*
 * Decodes the wire form of a tempid map into a TempidMap from tempid text to entity id. The first
 * entry that is not a string paired with a non-negative long rejects the whole input.
 */
#include "tavoro/peer/tempids.hpp"

#include <utility>

#include "tavoro/core/edn.hpp"
#include "tavoro/core/wire_codec.hpp"

namespace tavoro::peer {

std::expected<TempidMap, PeerError> decode_tempids(std::span<const std::uint8_t> bytes) {
  auto value = core::decode_wire(bytes);
  if (!value) return std::unexpected(PeerError{value.error()});
  if (!value->is(core::EdnKind::Map))
    return std::unexpected(PeerError::protocol("tempids must be a map"));
  TempidMap tempids;
  for (const auto& [key, id] : value->entries()) {
    if (!key.is(core::EdnKind::Str) || !id.is(core::EdnKind::Long))
      return std::unexpected(PeerError::protocol("bad tempid entry"));
    // Checked before the cast to unsigned, which would turn -1 into 18446744073709551615.
    if (id.as_long() < 0) return std::unexpected(PeerError::protocol("bad entity id"));
    tempids.insert_or_assign(std::string(key.as_str()), static_cast<std::uint64_t>(id.as_long()));
  }
  return tempids;
}

}  // namespace tavoro::peer
