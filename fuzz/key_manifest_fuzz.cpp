// Feeds arbitrary bytes to the key manifest reader: it must answer without crashing, and without
// allocating by the counts the text claims (a huge count with few lines must fail quickly).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tavoro/store/key_manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavoro::store;
  const auto manifest = parse_key_manifest(std::span(data, size));
  if (manifest) {
    // Every entry took a line of its own, and what parsed has passed validation.
    if (manifest->storage_keys.size() + manifest->class_keys.size() > size) std::abort();
    if (!validate_key_manifest(*manifest)) std::abort();
  } else {
    (void)manifest.error().message();
  }
  return 0;
}
