#include "tavoro/query/builtins/compare_values.hpp"

#include "builtins/builtin_ops.hpp"
#include "tavoro/core/message.hpp"

namespace tavoro::query {

using core::DatomKind;
using core::DatomValue;

namespace builtins {

Numeric numeric_view(const DatomValue& value) noexcept {
  switch (value.kind()) {
    case DatomKind::Long:
      return {.kind = Numeric::Kind::Int, .i = value.as_long()};
    case DatomKind::Instant:
      return {.kind = Numeric::Kind::Int, .i = value.as_instant()};
    case DatomKind::Ref: {
      // Ids from 2^63 up have no signed reading and are no number at all.
      const auto id = static_cast<std::int64_t>(value.as_ref().value);
      if (id < 0) return {};
      return {.kind = Numeric::Kind::Int, .i = id};
    }
    case DatomKind::Double:
      return {.kind = Numeric::Kind::Float, .d = value.as_double().value};
    default:
      return {};
  }
}

std::strong_ordering compare_numbers(const Numeric& a, const Numeric& b) noexcept {
  if (a.kind == Numeric::Kind::Int && b.kind == Numeric::Kind::Int) return a.i <=> b.i;
  return core::TotalF64{a.as_double()} <=> core::TotalF64{b.as_double()};
}

}  // namespace builtins

namespace {

using builtins::Numeric;

QueryEngineError cannot_compare(const DatomValue& a, const DatomValue& b) {
  return QueryEngineError::type(core::render_message("cannot compare {} with {}",
                                                     core::datom_value_debug_string(a),
                                                     core::datom_value_debug_string(b)));
}

}  // namespace

std::expected<std::strong_ordering, QueryEngineError> compare_values(const DatomValue& a,
                                                                     const DatomValue& b) {
  if (a.is(DatomKind::Sealed)) {
    return std::unexpected(QueryEngineError::protection_unreadable(a.as_sealed().class_id.value));
  }
  if (b.is(DatomKind::Sealed)) {
    return std::unexpected(QueryEngineError::protection_unreadable(b.as_sealed().class_id.value));
  }
  const Numeric na = builtins::numeric_view(a);
  const Numeric nb = builtins::numeric_view(b);
  if (na.is_number() && nb.is_number()) return builtins::compare_numbers(na, nb);
  if (a.kind() != b.kind()) return std::unexpected(cannot_compare(a, b));
  switch (a.kind()) {
    case DatomKind::Bool:
    case DatomKind::Uuid:
    case DatomKind::Keyword:
    case DatomKind::Str:
    case DatomKind::Bytes:
      // Within these kinds the total order of typed values is the wanted one: false first,
      // unsigned uuids and keyword ids, byte-wise texts with a proper prefix first.
      return core::datom_value_cmp(a, b);
    default:
      // Two refs with the high bit set, which have no numeric reading.
      return std::unexpected(cannot_compare(a, b));
  }
}

}  // namespace tavoro::query
