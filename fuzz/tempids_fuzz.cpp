// The tempids of a transaction reply come from the transactor or a peer server. Decoding never
// crashes; a failure is a wire or protocol error (exactly when the bytes are not a wire value);
// every entity id fits a long; and a decoded map written back as wire EDN decodes to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "tavoro/core/edn.hpp"
#include "tavoro/core/wire_codec.hpp"
#include "tavoro/peer/tempids.hpp"

namespace {

using tavoro::core::EdnValue;
using tavoro::peer::PeerError;

void check(bool ok) {
  if (!ok) std::abort();
}

EdnValue as_edn(const tavoro::peer::TempidMap& tempids) {
  std::vector<tavoro::core::EdnEntry> entries;
  for (const auto& [tempid, id] : tempids)
    entries.emplace_back(EdnValue::str(tempid),
                         EdnValue::long_value(static_cast<std::int64_t>(id)));
  return EdnValue::map(std::move(entries));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const auto tempids = tavoro::peer::decode_tempids(bytes);
  const bool is_wire = tavoro::core::decode_wire(bytes).has_value();
  if (!tempids) {
    const auto kind = tempids.error().kind();
    check(kind == (is_wire ? PeerError::Kind::Protocol : PeerError::Kind::Wire));
    check(!tempids.error().message().empty());
    return 0;
  }
  check(is_wire);
  for (const auto& [tempid, id] : *tempids)
    check(id <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
  const auto again = tavoro::peer::decode_tempids(tavoro::core::encode_wire(as_edn(*tempids)));
  check(again && *again == *tempids);
  return 0;
}
