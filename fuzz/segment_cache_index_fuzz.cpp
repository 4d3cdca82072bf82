// Reads arbitrary bytes as a segment cache index. Whatever is accepted must survive being written
// back and read again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tavoro/store/segment_cache/index_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavoro::store;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto recorded = parse_index_file(text);
  if (!recorded) return 0;
  CacheIndex index;
  for (const auto& [id, generation] : *recorded)
    index.emplace(id, IndexEntry{0, generation});
  auto again = parse_index_file(render_index_file(index));
  if (!again || *again != *recorded) std::abort();
  return 0;
}
