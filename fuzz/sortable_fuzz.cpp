// Sortable values and index keys from arbitrary bytes: decoding never crashes, and whatever
// decodes re-encodes to the bytes it came from (a Bool's payload byte aside: any non-zero byte
// reads as true, so only the value is compared there).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tavoro/core/index_key.hpp"

namespace {

using namespace tavoro::core;

void check(bool ok) {
  if (!ok) std::abort();
}

void fuzz_value(std::string_view in) {
  auto decoded = decode_sortable(in);
  if (!decoded) {
    (void)decoded.error().message();
    return;
  }
  check(decoded->used <= in.size());
  const std::string again = encode_sortable_bytes(decoded->value);
  if (!decoded->value.is(DatomKind::Bool)) check(again == in.substr(0, decoded->used));
  auto twice = decode_sortable(again);
  check(twice && twice->used == again.size() && twice->value == decoded->value);
}

void fuzz_key(IndexKind kind, std::string_view in) {
  auto datom = decode_index_key(kind, in);
  if (!datom) {
    (void)datom.error().message();
    return;
  }
  const std::string again = encode_index_key(kind, *datom);
  if (!datom->v.is(DatomKind::Bool)) check(again == in);
  auto twice = decode_index_key(kind, again);
  check(twice && *twice == *datom);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  fuzz_value(in);
  for (std::uint8_t k = 0; k < kIndexKindCount; ++k)
    fuzz_key(static_cast<IndexKind>(k), in);
  return 0;
}
