#include "tavoro/db/index_entry.hpp"

#include <bit>
#include <stdexcept>

#include "tavoro/core/edn.hpp"

namespace tavoro::db {

using core::DatomKind;
using core::DatomValue;

namespace {

constexpr std::uint64_t kSignBit = std::uint64_t{1} << 63;

}  // namespace

std::uint64_t scalar_slot(const DatomValue& value) {
  switch (value.kind()) {
    case DatomKind::Bool:
      return value.as_bool() ? 1 : 0;
    case DatomKind::Long:
      return static_cast<std::uint64_t>(value.as_long()) ^ kSignBit;
    case DatomKind::Double:
      return core::double_order_key(value.as_double().value);
    case DatomKind::Instant:
      return static_cast<std::uint64_t>(value.as_instant()) ^ kSignBit;
    case DatomKind::Keyword:
      return value.as_keyword();
    case DatomKind::Ref:
      return value.as_ref().value;
    default:
      throw std::logic_error("a referenced value has no scalar slot");
  }
}

DatomValue scalar_from_slot(DatomKind kind, std::uint64_t slot) {
  switch (kind) {
    case DatomKind::Bool:
      return DatomValue::boolean(slot != 0);
    case DatomKind::Long:
      return DatomValue::long_value(static_cast<std::int64_t>(slot ^ kSignBit));
    case DatomKind::Double:
      return DatomValue::double_value(core::double_from_order_key(slot));
    case DatomKind::Instant:
      return DatomValue::instant(static_cast<std::int64_t>(slot ^ kSignBit));
    case DatomKind::Keyword:
      return DatomValue::keyword(slot);
    case DatomKind::Ref:
      return DatomValue::ref(core::EntityId{slot});
    default:
      throw std::logic_error("a referenced value has no scalar slot");
  }
}

IndexEntry::IndexEntry(const core::Datom& datom)
    : e_(datom.e.value),
      a_(datom.a.value),
      slot_(is_referenced_kind(datom.v.kind()) ? reinterpret_cast<std::uint64_t>(&datom.v)
                                               : scalar_slot(datom.v)),
      tx_(datom.tx.value),
      kind_(datom.v.kind()),
      added_(datom.added) {}

DatomValue IndexEntry::value() const {
  return referenced() ? held_value() : scalar_from_slot(kind_, slot_);
}

core::Datom IndexEntry::datom() const {
  return core::Datom{e(), a(), value(), tx(), added_};
}

std::strong_ordering entry_cmp(core::IndexKind kind, const IndexEntry& x, const IndexEntry& y,
                               bool full) noexcept {
  switch (kind) {
    case core::IndexKind::Eavt:
      return entry_cmp<core::IndexKind::Eavt>(x, y, full);
    case core::IndexKind::Aevt:
      return entry_cmp<core::IndexKind::Aevt>(x, y, full);
    case core::IndexKind::Avet:
      return entry_cmp<core::IndexKind::Avet>(x, y, full);
    case core::IndexKind::Vaet:
      return entry_cmp<core::IndexKind::Vaet>(x, y, full);
  }
  return std::strong_ordering::equal;
}

}  // namespace tavoro::db
