// Datom lists from arbitrary bytes: decoding never crashes, a failed decode leaves the interner
// as it was, and every keyword value of a decoded list names a keyword the interner holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tavoro/core/datom_list.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavoro::core;
  KeywordInterner interner;
  intern_keyword(interner, parse_keyword("db/ident"));
  auto datoms = decode_wire_datoms(std::span(data, size), interner);
  if (!datoms) {
    (void)datoms.error().message();
    if (interner.next != 1 || interner.by_keyword.size() != 1) std::abort();
    return 0;
  }
  for (const Datom& d : *datoms) {
    if (d.v.is(DatomKind::Keyword) && !keyword_for_id(interner, d.v.as_keyword())) std::abort();
  }
  return 0;
}
