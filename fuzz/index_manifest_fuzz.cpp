// Index manifests and segments are read from storage: neither parser may crash, and neither may
// allocate more than the input could hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tavoro/store/index_manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const auto manifest = tavoro::store::parse_index_manifest(bytes);
  // A manifest always starts with its magic; the reverse need not hold.
  if (manifest && !tavoro::store::has_index_manifest_magic(bytes)) std::abort();

  const auto records = tavoro::store::parse_segment_records(bytes);
  if (records) {
    // Every byte is either a length prefix or record content.
    std::size_t total = 0;
    for (const auto& record : *records)
      total += 8 + record.size();
    if (total != size) std::abort();
  }
  return 0;
}
