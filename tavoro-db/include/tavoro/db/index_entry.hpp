// Index entries: datoms as fixed-width records whose order, compared field by field as integers,
// is the order of one index's keys.
//
// The value sits in one 64-bit slot next to its variant. Numbers, booleans, instants, keyword ids
// and refs are stored in an order-preserving form, so two such values compare as two unsigned
// integers. Uuids, strings, byte strings and sealed values are referenced: the slot holds the
// address of a value kept alive by the index set that holds the entry, and only values of the
// same variant that are both referenced are compared by their contents.
#pragma once

#include <compare>
#include <cstdint>

#include "tavoro/core/datom.hpp"
#include "tavoro/core/datom_value.hpp"
#include "tavoro/core/edn.hpp"
#include "tavoro/core/entity_id.hpp"
#include "tavoro/core/index_key.hpp"

namespace tavoro::db {

class DatomLog;

// True for the variants whose slot references a held value instead of holding the value.
[[nodiscard]] constexpr bool is_referenced_kind(core::DatomKind kind) noexcept {
  return kind == core::DatomKind::Uuid || kind == core::DatomKind::Str ||
         kind == core::DatomKind::Bytes || kind == core::DatomKind::Sealed;
}

// The tx of an entry whose tx did not fit beside its variant and flag: `index` is its place in
// the process-wide table of such tx values (index_entry.cpp).
[[nodiscard]] std::uint64_t wide_tx(std::uint64_t index) noexcept;

// The order-preserving slot of a value of a non-referenced variant: unsigned order of slots of
// one variant is the order of the values. REQUIRES: !is_referenced_kind(value.kind()).
[[nodiscard]] std::uint64_t scalar_slot(const core::DatomValue& value);
// Thrown for a referenced variant where a slot was taken for a scalar: a broken invariant.
[[noreturn]] void throw_no_scalar_slot();
// The value of a non-referenced variant from its slot. Inline: a scan makes one per entry.
[[nodiscard]] inline core::DatomValue scalar_from_slot(core::DatomKind kind, std::uint64_t slot) {
  constexpr std::uint64_t kSignBit = std::uint64_t{1} << 63;
  using core::DatomKind;
  using core::DatomValue;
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
      throw_no_scalar_slot();
  }
}

class IndexEntry {
 public:
  IndexEntry() = default;
  // The entry of `datom`. A referenced value is not copied: the entry points at datom.v, which
  // must outlive the entry.
  explicit IndexEntry(const core::Datom& datom);

  [[nodiscard]] core::EntityId e() const noexcept { return core::EntityId{e_}; }
  [[nodiscard]] core::EntityId a() const noexcept { return core::EntityId{a_}; }
  [[nodiscard]] core::DatomKind kind() const noexcept {
    return static_cast<core::DatomKind>((meta_ >> kKindShift) & kKindMask);
  }
  [[nodiscard]] bool referenced() const noexcept { return is_referenced_kind(kind()); }
  // The order-preserving form of a non-referenced value; for a referenced one an address that
  // only equality with the very same held value means anything for.
  [[nodiscard]] std::uint64_t slot() const noexcept { return slot_; }
  [[nodiscard]] core::EntityId tx() const noexcept {
    std::uint64_t packed = meta_ >> kTxShift;
    return core::EntityId{(meta_ & kWideTx) == 0 ? packed : wide_tx(packed)};
  }
  [[nodiscard]] bool added() const noexcept { return (meta_ & kAdded) != 0; }
  // The tail of a full index key: (tx << 1) + added.
  [[nodiscard]] std::uint64_t tail() const noexcept { return (tx().value << 1) | (meta_ & kAdded); }

  // The held value of a referenced entry. REQUIRES: referenced().
  [[nodiscard]] const core::DatomValue& held_value() const noexcept {
    return *reinterpret_cast<const core::DatomValue*>(slot_);
  }
  // Points a referenced entry at another held value equal to its own. REQUIRES: referenced().
  void hold_at(const core::DatomValue* held) noexcept {
    slot_ = reinterpret_cast<std::uint64_t>(held);
  }
  // The typed value (a referenced one shares the held value's buffer).
  [[nodiscard]] core::DatomValue value() const {
    return referenced() ? held_value() : scalar_from_slot(kind(), slot_);
  }
  [[nodiscard]] core::Datom datom() const;

 private:
  // The log packs and unpacks entries word by word.
  friend class DatomLog;

  // The tx, the variant and the added flag share one word, so an entry takes 32 bytes: the
  // flag in bit 0, the variant in bits 1-4, then whether the tx is wide, and from bit 6 the tx
  // itself, or for a tx of 2^58 or more (transaction ids are far below) its place in the table
  // of wide tx values.
  static constexpr std::uint64_t kAdded = 1;
  static constexpr unsigned kKindShift = 1;
  static constexpr std::uint64_t kKindMask = 0xf;
  static constexpr std::uint64_t kWideTx = std::uint64_t{1} << 5;
  static constexpr unsigned kTxShift = 6;

  std::uint64_t e_ = 0;
  std::uint64_t a_ = 0;
  std::uint64_t slot_ = 0;
  std::uint64_t meta_ = kAdded;  // Bool, added, tx 0
};
static_assert(sizeof(IndexEntry) == 32);

// The order of the values of two entries: variant first, then slots, or contents when both are
// referenced.
[[nodiscard]] inline std::strong_ordering entry_value_cmp(const IndexEntry& x,
                                                          const IndexEntry& y) noexcept {
  if (x.kind() != y.kind()) return x.kind() <=> y.kind();
  if (!x.referenced() || x.slot() == y.slot()) return x.slot() <=> y.slot();
  return core::datom_value_cmp(x.held_value(), y.held_value());
}

// The order of two entries in index `kind`: the components of its order, then the tail when
// `full` (the History view's keys carry it).
template <core::IndexKind Kind>
[[nodiscard]] inline std::strong_ordering entry_cmp(const IndexEntry& x, const IndexEntry& y,
                                                    bool full) noexcept {
  std::strong_ordering c = std::strong_ordering::equal;
  auto ids = [&](std::uint64_t p, std::uint64_t q) {
    if (c == 0) c = p <=> q;
  };
  auto value = [&] {
    if (c == 0) c = entry_value_cmp(x, y);
  };
  if constexpr (Kind == core::IndexKind::Eavt) {
    ids(x.e().value, y.e().value);
    ids(x.a().value, y.a().value);
    value();
  } else if constexpr (Kind == core::IndexKind::Aevt) {
    ids(x.a().value, y.a().value);
    ids(x.e().value, y.e().value);
    value();
  } else if constexpr (Kind == core::IndexKind::Avet) {
    ids(x.a().value, y.a().value);
    value();
    ids(x.e().value, y.e().value);
  } else {
    value();
    ids(x.a().value, y.a().value);
    ids(x.e().value, y.e().value);
  }
  if (c == 0 && full) c = x.tail() <=> y.tail();
  return c;
}

// entry_cmp for a kind known at run time.
[[nodiscard]] std::strong_ordering entry_cmp(core::IndexKind kind, const IndexEntry& x,
                                             const IndexEntry& y, bool full) noexcept;

}  // namespace tavoro::db
