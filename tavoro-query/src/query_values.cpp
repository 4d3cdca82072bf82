/*
 * Converts values between EDN and the datom form, and adjusts longs to an expected type.
 * edn_to_value gives absent for a form it cannot turn into a datom value, while value_to_edn has a
 * form for each datom kind. The two are not exact inverses: a Ref is shown as a plain long, which
 * reads back as a Long until coerce_value is told that a Ref is wanted, and the bytes and redacted
 * tags are written but not read.
 */
#include "tavoro/query/query_values.hpp"

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "tavoro/core/coding.hpp"
#include "tavoro/core/keyword_interner.hpp"

namespace tavoro::query {

namespace {

using core::DatomKind;
using core::DatomValue;
using core::EdnKind;
using core::EdnValue;

constexpr std::int64_t kMaxLong = INT64_MAX;

// An optional "+" and one or more hex digits, as one unsigned 128-bit number; absent when a
// character is not a digit or the number needs more than 128 bits. Leading zeros are free.
std::optional<core::Uuid128> parse_uuid_text(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Catches both an empty text and a lone "+", neither of which has a digit.
  if (text.empty()) return std::nullopt;
  core::Uuid128 u;
  for (char c : text) {
    const int digit = core::hex_digit_value(c);
    if (digit < 0) return std::nullopt;
    // Shifting out a non-zero top nibble would lose bits: the number needs more than 128.
    if ((u.hi >> 60) != 0) return std::nullopt;
    // Shifts the 128-bit number left by one hex digit: the top four bits of `lo` move into `hi`
    // before `lo` itself is shifted. A 1 followed by sixteen zeros ends as hi = 1, lo = 0.
    // Swapping this line with the next would lose the carried bits.
    u.hi = (u.hi << 4) | (u.lo >> 60);
    u.lo = (u.lo << 4) | static_cast<std::uint64_t>(digit);
  }
  return u;
}

std::string hex_bytes(std::string_view bytes) {
  std::string out;
  core::append_hex({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, out);
  return out;
}

std::int64_t saturated_long(std::uint64_t n) noexcept {
  // Compared as unsigned. 2^63 is one more than the largest long and shows as that largest long,
  // where a plain cast would make it negative.
  return n <= static_cast<std::uint64_t>(kMaxLong) ? static_cast<std::int64_t>(n) : kMaxLong;
}

std::optional<DatomValue> keyword_to_value(const db::Db* db, const core::Keyword& keyword) {
  std::optional<std::uint64_t> id;
  if (db != nullptr && db->interner) id = core::keyword_id(*db->interner, keyword);
  // A keyword the interner does not know, or a missing database, is no failure: the value gets
  // kUnknownKeywordId, so the result is always present.
  return DatomValue::keyword(id.value_or(kUnknownKeywordId));
}

std::optional<DatomValue> tagged_to_value(const EdnValue& value) {
  const std::string& tag = value.tag();
  const EdnValue& inner = value.tagged_value();
  if (tag == "uuid") {
    if (!inner.is(EdnKind::Str)) return std::nullopt;
    const auto u = parse_uuid_text(inner.as_str());
    if (!u) return std::nullopt;
    return DatomValue::uuid(*u);
  }
  // The tags handled from here on all take a long, and an unknown tag ends as absent whatever it
  // holds.
  if (!inner.is(EdnKind::Long)) return std::nullopt;
  const std::int64_t n = inner.as_long();
  // Comes before the sign test because an instant may be negative, while an entity id or a t may
  // not.
  if (tag == "inst") return DatomValue::instant(n);
  if (n < 0) return std::nullopt;
  if (tag == "eid") return DatomValue::ref(core::EntityId{static_cast<std::uint64_t>(n)});
  // A t beyond 42 bits wraps: only the lower 42 bits name a transaction.
  if (tag == "tx") return DatomValue::ref(core::EntityId::tx_entity(static_cast<std::uint64_t>(n)));
  return std::nullopt;
}

EdnValue keyword_id_to_edn(const db::Db& db, std::uint64_t id) {
  std::optional<core::Keyword> keyword;
  if (db.interner) keyword = core::keyword_for_id(*db.interner, id);
  if (keyword) return EdnValue::keyword(std::move(*keyword));
  // An id with no keyword is still shown, under the tag kw. Ids beyond the long range show as -1
  // here, unlike saturated_long, which would show the largest long.
  const std::int64_t shown =
      id <= static_cast<std::uint64_t>(kMaxLong) ? static_cast<std::int64_t>(id) : std::int64_t{-1};
  return EdnValue::tagged("kw", EdnValue::long_value(shown));
}

EdnValue uuid_to_edn(core::Uuid128 u) {
  std::string text;
  text.reserve(32);
  // The high half goes first, matching the order in which parse_uuid_text reads digits. No hyphens
  // are written, and the parser takes none.
  core::append_hex_u64(u.hi, text);
  core::append_hex_u64(u.lo, text);
  return EdnValue::tagged("uuid", EdnValue::str(std::move(text)));
}

// The sealed value's class as its ident, or its id as a long when the class has no ident.
EdnValue class_to_edn(const db::Db& db, core::EntityId class_id) {
  // Falls through to the numeric id both when the database has no idents and when this class is
  // not among them.
  if (db.idents) {
    const auto it = db.idents->by_id.find(class_id);
    if (it != db.idents->by_id.end()) return EdnValue::keyword(it->second);
  }
  return EdnValue::long_value(saturated_long(class_id.value));
}

// Nothing of the body or the epoch goes into this form: it must not leak the plaintext.
EdnValue redacted_to_edn(const db::Db& db, const core::Sealed& sealed) {
  std::vector<core::EdnEntry> entries;
  entries.reserve(2);
  // Only the class and the type of the sealed value are shown, for example a type under the
  // db.type namespace.
  entries.emplace_back(EdnValue::keyword(core::make_keyword(std::nullopt, "class")),
                       class_to_edn(db, sealed.class_id));
  entries.emplace_back(
      EdnValue::keyword(core::make_keyword(std::nullopt, "type")),
      EdnValue::keyword(core::make_keyword("db.type", core::value_type_db_name(sealed.vtype))));
  return EdnValue::tagged("tavoro/redacted", EdnValue::map(std::move(entries)));
}

}  // namespace

std::optional<DatomValue> edn_to_value(const db::Db* db, const EdnValue& value) {
  switch (value.kind()) {
    case EdnKind::Bool:
      return DatomValue::boolean(value.as_bool());
    case EdnKind::Long:
      // A long stays a Long here even where a Double, Instant or Ref is meant, as the attribute's
      // type is not known; coerce_value settles that.
      return DatomValue::long_value(value.as_long());
    case EdnKind::Double:
      return DatomValue::double_value(value.as_double());
    case EdnKind::Str:
      return DatomValue::str(value.as_str());
    case EdnKind::Keyword:
      return keyword_to_value(db, value.as_keyword());
    case EdnKind::Tagged:
      return tagged_to_value(value);
    // Nil, symbols and collections end here, as they have no single datom value.
    default:
      return std::nullopt;
  }
}

EdnValue value_to_edn(const db::Db& db, const DatomValue& value) {
  switch (value.kind()) {
    case DatomKind::Bool:
      return EdnValue::boolean(value.as_bool());
    case DatomKind::Long:
      return EdnValue::long_value(value.as_long());
    case DatomKind::Double:
      return EdnValue::double_value(value.as_double().value);
    case DatomKind::Instant:
      return EdnValue::tagged("inst", EdnValue::long_value(value.as_instant()));
    case DatomKind::Uuid:
      return uuid_to_edn(value.as_uuid());
    case DatomKind::Keyword:
      return keyword_id_to_edn(db, value.as_keyword());
    case DatomKind::Str:
      return EdnValue::str(value.as_str());
    case DatomKind::Bytes:
      return EdnValue::tagged("bytes", EdnValue::str(hex_bytes(value.as_bytes())));
    case DatomKind::Ref:
      // Ids above the largest long all show as that same number, so such a form cannot be turned
      // back into its id.
      return EdnValue::long_value(saturated_long(value.as_ref().value));
    case DatomKind::Sealed:
      return redacted_to_edn(db, value.as_sealed());
  }
  // Only a kind outside the enumeration gets here: a broken invariant.
  throw std::logic_error("datom value of unknown kind");
}

DatomValue coerce_value(const DatomValue& value, core::ValueType type) {
  // Only longs are adjusted. A value of another kind comes back as it is, even when it does not
  // fit `type`, so the result's kind still has to be checked.
  if (!value.is(DatomKind::Long)) return value;
  const std::int64_t n = value.as_long();
  switch (type) {
    case core::ValueType::Double:
      // Longs beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
      return DatomValue::double_value(static_cast<double>(n));
    case core::ValueType::Instant:
      return DatomValue::instant(n);
    case core::ValueType::Ref:
      // A negative number cannot be an entity id. It stays a Long, where the cast would turn -1
      // into a huge id.
      if (n >= 0) return DatomValue::ref(core::EntityId{static_cast<std::uint64_t>(n)});
      return value;
    default:
      return value;
  }
}

}  // namespace tavoro::query
