// A remote datom scan renders the datom lists of the chunks a peer server streams, with one
// renderer (and keyword interner) for the whole scan. Each record of the input is one chunk's
// datom list; the scan stops at the first list that does not decode, as the client does.
// Rendering never crashes; every rendered value outlives the renderer and the decoded datoms;
// and it reads back as the datom's value: keywords as the interner's keyword, refs as capped
// longs, sealed values as their redacted form, every other kind through transaction data's own
// reading of EDN.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "fuzz_records.hpp"
#include "tavoro/client/remote/datom_rendering.hpp"
#include "tavoro/core/datom_list.hpp"
#include "tavoro/core/edn.hpp"
#include "tavoro/db/db.hpp"
#include "tavoro/peer/tx_values.hpp"

namespace {

using tavoro::core::DatomKind;
using tavoro::core::DatomValue;
using tavoro::core::EdnKind;
using tavoro::core::EdnValue;

void check(bool ok) {
  if (!ok) std::abort();
}

struct Rendered {
  DatomValue value;
  // The keyword of a keyword value, looked up while the scan's interner was alive.
  std::optional<tavoro::core::Keyword> keyword;
  EdnValue edn;
};

std::int64_t capped(std::uint64_t n) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(n < kMax ? n : kMax);
}

void check_redacted(const tavoro::core::Sealed& sealed, const EdnValue& edn) {
  check(edn.is(EdnKind::Tagged) && edn.tag() == "tavoro/redacted");
  const EdnValue& map = edn.tagged_value();
  check(map.is(EdnKind::Map) && map.entries().size() == 2);
  const auto& [class_key, class_id] = map.entries()[0];
  check(class_key.is_keyword("", "class") && class_id.is(EdnKind::Long) &&
        class_id.as_long() == capped(sealed.class_id.value));
  check(map.entries()[1].first.is_keyword("", "type"));
}

void check_rendered(const Rendered& r) {
  static const tavoro::db::Db db = tavoro::db::empty_db({});
  switch (r.value.kind()) {
    case DatomKind::Keyword:
      check(r.keyword && r.edn.is(EdnKind::Keyword) && r.edn.as_keyword() == *r.keyword);
      return;
    case DatomKind::Ref:
      check(r.edn.is(EdnKind::Long) && r.edn.as_long() == capped(r.value.as_ref().value));
      return;
    case DatomKind::Sealed:
      check_redacted(r.value.as_sealed(), r.edn);
      return;
    default: {
      const auto back = tavoro::peer::tx_value_from_edn(db, r.edn);
      check(back && tavoro::core::datom_value_eq(*back, r.value));
    }
  }
}

std::vector<Rendered> render_scan(std::span<const std::uint8_t> input) {
  std::vector<Rendered> out;
  tavoro::client::DatomScanRenderer renderer;
  for (const auto chunk : tavoro::fuzzing::split_records(input)) {
    auto datoms = tavoro::core::decode_wire_datoms(chunk, renderer.interner());
    if (!datoms) break;
    for (const auto& datom : *datoms) {
      std::optional<tavoro::core::Keyword> keyword;
      if (datom.v.is(DatomKind::Keyword))
        keyword = tavoro::core::keyword_for_id(renderer.interner(), datom.v.as_keyword());
      out.push_back({datom.v, std::move(keyword), renderer.render(datom.v)});
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (const Rendered& r : render_scan(std::span(data, size)))
    check_rendered(r);
  return 0;
}
