// Datom values: the typed value a datom holds, always one of ten variants.
//
// A DatomValue is 32 bytes: two payload words, one shared-buffer handle and the variant tag.
// Scalars live in the words; strings, byte strings and sealed bodies live in a SharedBytes
// buffer, so copying a value never copies text. Values are immutable and safe to share between
// threads.
#pragma once

#include <bit>
#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "tavoro/core/entity_id.hpp"
#include "tavoro/core/shared_bytes.hpp"
#include "tavoro/core/value_type.hpp"

namespace tavoro::core {

// The variant index. It orders values of different variants and, for 0 to 8, equals the
// ValueType code.
enum class DatomKind : std::uint8_t {
  Bool = 0,
  Long = 1,
  Double = 2,
  Instant = 3,
  Uuid = 4,
  Keyword = 5,
  Str = 6,
  Bytes = 7,
  Ref = 8,
  Sealed = 9,
};

// The variant name ("Long").
[[nodiscard]] std::string_view datom_kind_name(DatomKind kind) noexcept;

// An IEEE 754 binary64 with a total order (by its 64-bit order key: negative NaNs first,
// -0.0 before 0.0, positive NaNs last) and bitwise equality.
struct TotalF64 {
  double value = 0.0;

  [[nodiscard]] std::uint64_t bits() const noexcept;
  friend bool operator==(TotalF64 a, TotalF64 b) noexcept { return a.bits() == b.bits(); }
  friend std::strong_ordering operator<=>(TotalF64 a, TotalF64 b) noexcept;
};

// An unsigned 128-bit number (a UUID), ordered by its high word first.
struct Uuid128 {
  std::uint64_t hi = 0;
  std::uint64_t lo = 0;

  friend constexpr auto operator<=>(Uuid128, Uuid128) noexcept = default;
};

// The stored form of a protected value: the class that sealed it, the class key's epoch, the
// type of the plaintext value and the sealed bytes.
struct Sealed {
  EntityId class_id;
  std::uint32_t epoch = 0;
  ValueType vtype = ValueType::Bool;
  SharedBytes body;
};

class DatomValue {
 public:
  // Bool(false).
  DatomValue() noexcept = default;

  [[nodiscard]] static DatomValue boolean(bool b) noexcept;
  [[nodiscard]] static DatomValue long_value(std::int64_t n) noexcept;
  [[nodiscard]] static DatomValue double_value(double d) noexcept;
  // Milliseconds since the Unix epoch.
  [[nodiscard]] static DatomValue instant(std::int64_t millis) noexcept;
  [[nodiscard]] static DatomValue uuid(Uuid128 u) noexcept;
  // An interned keyword id of the database's keyword interner.
  [[nodiscard]] static DatomValue keyword(std::uint64_t id) noexcept;
  // The text is taken as UTF-8 without checking; decoders check before they build.
  [[nodiscard]] static DatomValue str(std::string_view text);
  [[nodiscard]] static DatomValue str(SharedBytes text) noexcept;
  [[nodiscard]] static DatomValue bytes(std::string_view bytes);
  [[nodiscard]] static DatomValue bytes(SharedBytes bytes) noexcept;
  [[nodiscard]] static DatomValue ref(EntityId id) noexcept;
  [[nodiscard]] static DatomValue sealed(Sealed s) noexcept;

  [[nodiscard]] DatomKind kind() const noexcept { return kind_; }
  [[nodiscard]] bool is(DatomKind k) const noexcept { return kind_ == k; }

  // Accessors. REQUIRES: the value is of the named variant (checked; a wrong variant is a broken
  // invariant and throws std::logic_error).
  [[nodiscard]] bool as_bool() const;
  [[nodiscard]] std::int64_t as_long() const;
  [[nodiscard]] TotalF64 as_double() const;
  [[nodiscard]] std::int64_t as_instant() const;
  [[nodiscard]] Uuid128 as_uuid() const;
  [[nodiscard]] std::uint64_t as_keyword() const;
  // Str text or Bytes content; the view lives as long as this value.
  [[nodiscard]] std::string_view as_str() const;
  [[nodiscard]] std::string_view as_bytes() const;
  [[nodiscard]] EntityId as_ref() const;
  [[nodiscard]] Sealed as_sealed() const;
  // The shared buffer of a Str, Bytes or Sealed value (empty for every other variant).
  [[nodiscard]] const SharedBytes& shared_bytes() const noexcept { return buf_; }

  friend bool datom_value_eq(const DatomValue& a, const DatomValue& b) noexcept;
  friend std::strong_ordering datom_value_cmp(const DatomValue& a, const DatomValue& b) noexcept;

 private:
  DatomValue(DatomKind kind, std::uint64_t w0, std::uint64_t w1, SharedBytes buf) noexcept
      : w0_(w0), w1_(w1), buf_(std::move(buf)), kind_(kind) {}
  void expect(DatomKind k, const char* wanted) const;

  // Every variant keeps unused words zero, so equal payload words mean equal scalars.
  // Bool: 0/1; Long, Instant: the two's-complement bits; Double: the IEEE bits; Uuid: hi in w0,
  // lo in w1; Keyword, Ref: the id; Sealed: class id in w0, (epoch << 8) | vtype in w1, which
  // orders class, then epoch, then vtype by two unsigned compares.
  std::uint64_t w0_ = 0;
  std::uint64_t w1_ = 0;
  SharedBytes buf_;
  DatomKind kind_ = DatomKind::Bool;
};

// The one-word variants are made inline: index scans make one per entry.
inline DatomValue DatomValue::boolean(bool b) noexcept {
  return {DatomKind::Bool, b ? 1u : 0u, 0, {}};
}
inline DatomValue DatomValue::long_value(std::int64_t n) noexcept {
  return {DatomKind::Long, static_cast<std::uint64_t>(n), 0, {}};
}
inline DatomValue DatomValue::double_value(double d) noexcept {
  return {DatomKind::Double, std::bit_cast<std::uint64_t>(d), 0, {}};
}
inline DatomValue DatomValue::instant(std::int64_t millis) noexcept {
  return {DatomKind::Instant, static_cast<std::uint64_t>(millis), 0, {}};
}
inline DatomValue DatomValue::keyword(std::uint64_t id) noexcept {
  return {DatomKind::Keyword, id, 0, {}};
}
inline DatomValue DatomValue::ref(EntityId id) noexcept {
  return {DatomKind::Ref, id.value, 0, {}};
}

// Equality of typed values: the same variant and the same payload (doubles bitwise, texts and
// bytes byte-wise). Holds exactly when datom_value_cmp answers equal.
[[nodiscard]] bool datom_value_eq(const DatomValue& a, const DatomValue& b) noexcept;
// The total order: variant index first, then the payload (longs and instants signed, doubles by
// TotalF64, uuids, keyword ids and refs unsigned, texts and bytes byte-wise, sealed values by
// class, epoch, vtype, then body).
[[nodiscard]] std::strong_ordering datom_value_cmp(const DatomValue& a,
                                                   const DatomValue& b) noexcept;
[[nodiscard]] inline bool datom_value_lt(const DatomValue& a, const DatomValue& b) noexcept {
  return datom_value_cmp(a, b) < 0;
}

inline bool operator==(const DatomValue& a, const DatomValue& b) noexcept {
  return datom_value_eq(a, b);
}
inline std::strong_ordering operator<=>(const DatomValue& a, const DatomValue& b) noexcept {
  return datom_value_cmp(a, b);
}

// Fixed debug forms, appended to `out`: Long(1), Double(TotalF64(1.5)), Str("a"),
// Bytes([1, 2]), Ref(EntityId(5)), Uuid(<decimal>),
// Sealed(Sealed { class: EntityId(9), epoch: 1, vtype: Str, body: [1, 2] }).
void debug_datom_value(const DatomValue& value, std::string& out);
[[nodiscard]] std::string datom_value_debug_string(const DatomValue& value);
// A run of values: [Long(1), Str("a")].
void debug_datom_values(std::span<const DatomValue> values, std::string& out);
// TotalF64(1.5).
void debug_total_f64(TotalF64 d, std::string& out);

}  // namespace tavoro::core
