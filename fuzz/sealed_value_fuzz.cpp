// Sealed text forms arrive inside transaction data and lookup refs. Reading one never crashes;
// whatever parses is written back by the builder to a form that parses to the same sealed value;
// and transaction data reads a #tavoro/sealed value exactly as the parser reads its map.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>

#include "tavoro/core/datom_value.hpp"
#include "tavoro/core/edn.hpp"
#include "tavoro/core/wire_codec.hpp"
#include "tavoro/db/db.hpp"
#include "tavoro/peer/sealed_form.hpp"
#include "tavoro/peer/tx_values.hpp"

namespace {

using tavoro::core::DatomValue;
using tavoro::core::EdnValue;

void check(bool ok) {
  if (!ok) std::abort();
}

bool same(const tavoro::core::Sealed& a, const tavoro::core::Sealed& b) {
  return tavoro::core::datom_value_eq(DatomValue::sealed(a), DatomValue::sealed(b));
}

// The round trip through the builder, and through the wire form of what it built.
void check_rebuilt(const tavoro::core::Sealed& sealed) {
  const EdnValue built = tavoro::peer::build_sealed_value(sealed);
  check(tavoro::peer::is_sealed_form(built));
  const auto again = tavoro::peer::parse_sealed_value(built.tagged_value());
  check(again && same(*again, sealed));
  const auto decoded = tavoro::core::decode_wire(tavoro::core::encode_wire(built));
  check(decoded && tavoro::peer::is_sealed_form(*decoded));
  const auto from_wire = tavoro::peer::parse_sealed_value(decoded->tagged_value());
  check(from_wire && same(*from_wire, sealed));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const tavoro::db::Db db = tavoro::db::empty_db({});
  const auto value = tavoro::core::decode_wire(std::span(data, size));
  if (!value) return 0;
  if (const auto sealed = tavoro::peer::parse_sealed_value(*value)) check_rebuilt(*sealed);
  if (!tavoro::peer::is_sealed_form(*value)) return 0;
  const auto parsed = tavoro::peer::parse_sealed_value(value->tagged_value());
  if (parsed) check_rebuilt(*parsed);
  // Only tagged values reach this: a bare keyword would take a process-local id for good.
  const auto typed = tavoro::peer::tx_value_from_edn(db, *value);
  check(typed.has_value() == parsed.has_value());
  if (typed) check(typed->is(tavoro::core::DatomKind::Sealed) && same(typed->as_sealed(), *parsed));
  return 0;
}
