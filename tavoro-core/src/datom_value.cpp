/*
 * Stores a typed value as a kind, two 64-bit words and an optional shared buffer, and builds,
 * reads, compares and prints it. The factories pack each variant into that layout and the
 * accessors unpack it after checking the kind. Equality and ordering work on the raw words and
 * buffer, so they depend on the packing: changing how a variant is stored can change how it sorts.
 * The debug printers go through the accessors and append to a caller's string.
 */
#include "tavoro/core/datom_value.hpp"

#include <bit>
#include <stdexcept>

#include <fmt/format.h>

#include "tavoro/core/edn.hpp"

namespace tavoro::core {

// Values fill index entries and query rows by the million; keep them four words wide.
static_assert(sizeof(DatomValue) == 32);

namespace {

// Packs the type code into the low 8 bits and the epoch above it: epoch 3 with code 0x20 gives
// 0x320. as_sealed undoes this. With the epoch on top, sealed values of one class sort by epoch
// before type.
std::uint64_t sealed_word(std::uint32_t epoch, ValueType vtype) noexcept {
  return (std::uint64_t{epoch} << 8) | static_cast<std::uint8_t>(vtype);
}

void debug_byte_list(std::string_view bytes, std::string& out) {
  out += '[';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ", ";
    // The cast keeps bytes above 127 from printing as negative numbers or characters: bytes 01 ff
    // give [1, 255].
    fmt::format_to(std::back_inserter(out), "{}", static_cast<std::uint8_t>(bytes[i]));
  }
  out += ']';
}

// Prints the two halves as one decimal number: hi 1 and lo 0 give 18446744073709551616. Remainders
// yield the lowest digit first, so the digits are buffered and written backwards. The largest
// 128-bit value has 39 digits, which fits the buffer, and the do-while still prints one digit for
// zero.
void debug_uuid_decimal(Uuid128 u, std::string& out) {
  __extension__ using U128 = unsigned __int128;
  U128 n = (U128{u.hi} << 64) | u.lo;
  char digits[40];
  std::size_t len = 0;
  do {
    digits[len++] = static_cast<char>('0' + static_cast<int>(n % 10));
    n /= 10;
  } while (n != 0);
  while (len > 0)
    out += digits[--len];
}

void debug_sealed(const Sealed& s, std::string& out) {
  out += "Sealed { class: ";
  debug_entity_id(s.class_id, out);
  fmt::format_to(std::back_inserter(out), ", epoch: {}, vtype: {}, body: ", s.epoch,
                 value_type_name(s.vtype));
  debug_byte_list(s.body.view(), out);
  out += " }";
}

}  // namespace

std::string_view datom_kind_name(DatomKind kind) noexcept {
  // The first nine variants are named like the value types whose codes they share.
  if (kind == DatomKind::Sealed) return "Sealed";
  return value_type_name(static_cast<ValueType>(kind));
}

// Exposes the exact bit pattern, in which 0.0 and -0.0 differ.
std::uint64_t TotalF64::bits() const noexcept {
  return std::bit_cast<std::uint64_t>(value);
}

// Comparing integer keys gives a strong ordering even for NaN, which the built-in comparison of
// doubles leaves unordered.
std::strong_ordering operator<=>(TotalF64 a, TotalF64 b) noexcept {
  return double_order_key(a.value) <=> double_order_key(b.value);
}

DatomValue DatomValue::uuid(Uuid128 u) noexcept {
  return {DatomKind::Uuid, u.hi, u.lo, {}};
}

DatomValue DatomValue::str(std::string_view text) {
  return str(SharedBytes(text));
}

DatomValue DatomValue::str(SharedBytes text) noexcept {
  return {DatomKind::Str, 0, 0, std::move(text)};
}

DatomValue DatomValue::bytes(std::string_view bytes) {
  return DatomValue::bytes(SharedBytes(bytes));
}

DatomValue DatomValue::bytes(SharedBytes bytes) noexcept {
  return {DatomKind::Bytes, 0, 0, std::move(bytes)};
}

DatomValue DatomValue::sealed(Sealed s) noexcept {
  return {DatomKind::Sealed, s.class_id.value, sealed_word(s.epoch, s.vtype), std::move(s.body)};
}

// The words mean different things for each kind, so every accessor calls this before reading them.
// Asking for the wrong kind throws std::logic_error.
void DatomValue::expect(DatomKind k, const char* wanted) const {
  if (kind_ != k) throw std::logic_error(std::string("datom value is not a ") + wanted);
}

bool DatomValue::as_bool() const {
  expect(DatomKind::Bool, "Bool");
  return w0_ != 0;
}

std::int64_t DatomValue::as_long() const {
  expect(DatomKind::Long, "Long");
  return static_cast<std::int64_t>(w0_);
}

TotalF64 DatomValue::as_double() const {
  expect(DatomKind::Double, "Double");
  return TotalF64{std::bit_cast<double>(w0_)};
}

std::int64_t DatomValue::as_instant() const {
  expect(DatomKind::Instant, "Instant");
  return static_cast<std::int64_t>(w0_);
}

Uuid128 DatomValue::as_uuid() const {
  expect(DatomKind::Uuid, "Uuid");
  return Uuid128{w0_, w1_};
}

// Returns the interner's id for the keyword, not its text.
std::uint64_t DatomValue::as_keyword() const {
  expect(DatomKind::Keyword, "Keyword");
  return w0_;
}

std::string_view DatomValue::as_str() const {
  expect(DatomKind::Str, "Str");
  return buf_.view();
}

std::string_view DatomValue::as_bytes() const {
  expect(DatomKind::Bytes, "Bytes");
  return buf_.view();
}

EntityId DatomValue::as_ref() const {
  expect(DatomKind::Ref, "Ref");
  return EntityId{w0_};
}

Sealed DatomValue::as_sealed() const {
  expect(DatomKind::Sealed, "Sealed");
  // The shift recovers the epoch and the mask the type code, so 0x320 splits into 3 and 0x20. The
  // body is taken from buf_, which this value keeps.
  return Sealed{EntityId{w0_}, static_cast<std::uint32_t>(w1_ >> 8),
                static_cast<ValueType>(w1_ & 0xff), buf_};
}

// Doubles compare by their stored bits here, so a NaN value equals itself, which plain double
// comparison would deny.
bool datom_value_eq(const DatomValue& a, const DatomValue& b) noexcept {
  // Unused words are zero and scalars hold no buffer, so one rule covers every variant.
  return a.kind_ == b.kind_ && a.w0_ == b.w0_ && a.w1_ == b.w1_ && a.buf_ == b.buf_;
}

// Orders by kind first, so values of different kinds never compare equal and each kind forms one
// contiguous run in a sorted index.
std::strong_ordering datom_value_cmp(const DatomValue& a, const DatomValue& b) noexcept {
  if (a.kind_ != b.kind_) return a.kind_ <=> b.kind_;
  switch (a.kind_) {
    case DatomKind::Long:
    case DatomKind::Instant:
      // The words are unsigned, so -1 is stored as all ones and would sort above 1 without the
      // casts.
      return static_cast<std::int64_t>(a.w0_) <=> static_cast<std::int64_t>(b.w0_);
    case DatomKind::Double:
      return double_order_key(std::bit_cast<double>(a.w0_)) <=>
             double_order_key(std::bit_cast<double>(b.w0_));
    default:
      // Bool, Uuid, Keyword, Ref and Sealed order by their words unsigned; Str and Bytes have
      // zero words and order by their bytes, as does a Sealed body after its header.
      if (a.w0_ != b.w0_) return a.w0_ <=> b.w0_;
      // The second word decides only when the first ties: the low half for a Uuid, the packed
      // epoch and type for a Sealed.
      if (a.w1_ != b.w1_) return a.w1_ <=> b.w1_;
      return a.buf_ <=> b.buf_;
  }
}

void debug_total_f64(TotalF64 d, std::string& out) {
  out += "TotalF64(";
  print_double(d.value, out);
  out += ')';
}

// Each case calls the accessor that matches the kind being switched on, so the kind check inside
// it cannot throw. A new kind needs its own case here, or its parentheses stay empty.
void debug_datom_value(const DatomValue& value, std::string& out) {
  out += datom_kind_name(value.kind());
  out += '(';
  switch (value.kind()) {
    case DatomKind::Bool:
      out += value.as_bool() ? "true" : "false";
      break;
    case DatomKind::Long:
      fmt::format_to(std::back_inserter(out), "{}", value.as_long());
      break;
    case DatomKind::Double:
      debug_total_f64(value.as_double(), out);
      break;
    case DatomKind::Instant:
      fmt::format_to(std::back_inserter(out), "{}", value.as_instant());
      break;
    case DatomKind::Uuid:
      debug_uuid_decimal(value.as_uuid(), out);
      break;
    case DatomKind::Keyword:
      fmt::format_to(std::back_inserter(out), "{}", value.as_keyword());
      break;
    case DatomKind::Str:
      // Text goes through the quoting printer, while Bytes are listed as numbers, so the two stay
      // distinguishable in the output.
      print_quoted(value.as_str(), out);
      break;
    case DatomKind::Bytes:
      debug_byte_list(value.as_bytes(), out);
      break;
    case DatomKind::Ref:
      debug_entity_id(value.as_ref(), out);
      break;
    case DatomKind::Sealed:
      debug_sealed(value.as_sealed(), out);
      break;
  }
  out += ')';
}

std::string datom_value_debug_string(const DatomValue& value) {
  std::string out;
  debug_datom_value(value, out);
  return out;
}

// Separators go before every element but the first, so an empty span prints as [].
void debug_datom_values(std::span<const DatomValue> values, std::string& out) {
  out += '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    debug_datom_value(values[i], out);
  }
  out += ']';
}

}  // namespace tavoro::core
