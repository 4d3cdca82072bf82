/*
 * Turns EDN values from transaction forms into entity references and typed datom values, using the
 * database's schema, idents and interner. resolve_tx_form picks the path by attribute type: ref
 * attributes go through resolve_tx_ref, the others through tx_value_from_edn and then
 * coerce_tx_value. resolve_tx_ref only parses a lookup ref, and resolve_tx_form is the one that
 * searches for its entity. Failures in the resolving functions come back as a TxFormError that
 * carries the offending form or id as text.
 */
#include "tavoro/peer/tx_values.hpp"

#include <limits>
#include <string_view>
#include <utility>

#include "tavoro/core/coding.hpp"
#include "tavoro/db/db_indexes.hpp"
#include "tavoro/db/idents.hpp"
#include "tavoro/peer/sealed_form.hpp"

namespace tavoro::peer {
namespace {

using core::DatomValue;
using core::EdnKind;
using core::EdnValue;
using core::EntityId;

// No keyword ever gets this id: main ids count up from 0 and local ids from 2^56.
constexpr std::uint64_t kUnknownKeywordId = std::numeric_limits<std::uint64_t>::max();

std::string edn_text(const EdnValue& value) {
  std::string out;
  core::print_edn(value, out);
  return out;
}

std::string entity_debug(EntityId id) {
  std::string out;
  core::debug_entity_id(id, out);
  return out;
}

TxFormError form_error(TxFormError::Kind kind, std::string detail) {
  return TxFormError{.kind = kind, .detail = std::move(detail)};
}

// One unsigned hex number of at most 128 bits, at least one digit.
std::optional<core::Uuid128> parse_uuid_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  core::Uuid128 u;
  for (const char c : text) {
    const int digit = core::hex_digit_value(c);
    // A bit set in the top four of `hi` means 32 significant digits are already in, and one more
    // shift would push the first one out. Leading zeros do not count towards that limit.
    if (digit < 0 || (u.hi >> 60) != 0) return std::nullopt;
    // `hi` must be updated first, since it takes the top four bits of the old `lo`. With hi 0 and
    // lo 0xF000000000000000, the digit 1 gives hi 0xF and lo 0x1.
    u.hi = (u.hi << 4) | (u.lo >> 60);
    u.lo = (u.lo << 4) | static_cast<std::uint64_t>(digit);
  }
  return u;
}

// An unknown tag, or a known one around the wrong kind of value, gives none, which the callers
// report as BadValue.
std::optional<DatomValue> tagged_from_edn(const std::string& tag, const EdnValue& inner) {
  if (tag == "eid" && inner.is(EdnKind::Long) && inner.as_long() >= 0) {
    return DatomValue::ref(EntityId{static_cast<std::uint64_t>(inner.as_long())});
  }
  if (tag == "inst" && inner.is(EdnKind::Long)) return DatomValue::instant(inner.as_long());
  if (tag == "uuid" && inner.is(EdnKind::Str)) {
    if (auto u = parse_uuid_number(inner.as_str())) return DatomValue::uuid(*u);
    return std::nullopt;
  }
  if (tag == "bytes" && inner.is(EdnKind::Str)) {
    auto bytes = decode_hex(inner.as_str());
    if (!bytes) return std::nullopt;
    return DatomValue::bytes(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  }
  if (tag == kSealedTag) {
    if (auto sealed = parse_sealed_value(inner)) return DatomValue::sealed(std::move(*sealed));
  }
  return std::nullopt;
}

// The caller must have checked that `ref` is a vector of two items, as resolve_tx_ref does. The
// result names the attribute and the value to look for; whether an entity matches is not tested
// here.
std::expected<TxRef, TxFormError> resolve_lookup_ref_form(const db::Db& db, const EdnValue& ref) {
  const auto attribute = resolve_lookup_attribute(db, ref.items()[0]);
  if (!attribute) return std::unexpected(attribute.error());
  // An ident may name an entity that is not an attribute in the schema, so the id it resolves to
  // is looked up there as well.
  const auto found = db::attribute_by_id(db.schema, *attribute);
  if (!found) {
    return std::unexpected(
        form_error(TxFormError::Kind::UnknownAttribute, entity_debug(*attribute)));
  }
  const EdnValue& raw = ref.items()[1];
  std::optional<DatomValue> value;
  if (raw.is(EdnKind::Keyword)) {
    // Looked up without interning: a keyword the database never saw can match nothing.
    value = DatomValue::keyword(
        core::keyword_id(*db.interner, raw.as_keyword()).value_or(kUnknownKeywordId));
  } else {
    value = tx_value_from_edn(db, raw);
  }
  if (!value) return std::unexpected(form_error(TxFormError::Kind::BadValue, edn_text(ref)));
  // The value takes the attribute's type so that it can match stored datoms: a long 5 on a Double
  // attribute is looked up as 5.0.
  return TxLookupRef{*attribute, coerce_tx_value(std::move(*value), found->value_type)};
}

}  // namespace

// Converts by the value's own kind, without regard to an attribute's type. A keyword gets its id
// from intern_local_keyword, unlike in resolve_lookup_ref_form, where an unseen keyword is not
// interned.
std::optional<DatomValue> tx_value_from_edn(const db::Db& db, const EdnValue& value) {
  switch (value.kind()) {
    case EdnKind::Bool:
      return DatomValue::boolean(value.as_bool());
    case EdnKind::Long:
      return DatomValue::long_value(value.as_long());
    case EdnKind::Double:
      return DatomValue::double_value(value.as_double());
    case EdnKind::Str:
      return DatomValue::str(value.as_str());
    case EdnKind::Keyword:
      return DatomValue::keyword(core::intern_local_keyword(*db.interner, value.as_keyword()));
    case EdnKind::Tagged:
      return tagged_from_edn(value.tag(), value.tagged_value());
    default:
      return std::nullopt;
  }
}

// Only a long is converted; any other value, or a target with no conversion, comes back unchanged
// rather than as an error. A long 5 becomes 5.0, the instant 5 or a reference to entity 5,
// depending on the target.
DatomValue coerce_tx_value(DatomValue value, core::ValueType target) {
  if (!value.is(core::DatomKind::Long)) return value;
  const std::int64_t n = value.as_long();
  switch (target) {
    case core::ValueType::Double:
      // Longs beyond 2^53 in magnitude may be rounded, as a double cannot hold them all exactly.
      return DatomValue::double_value(static_cast<double>(n));
    case core::ValueType::Instant:
      return DatomValue::instant(n);
    case core::ValueType::Ref:
      // A negative long cannot be an entity id, so it stays a long.
      if (n >= 0) return DatomValue::ref(EntityId{static_cast<std::uint64_t>(n)});
      return value;
    default:
      return value;
  }
}

std::expected<EntityId, TxFormError> resolve_lookup_attribute(const db::Db& db,
                                                              const EdnValue& value) {
  if (!value.is(EdnKind::Keyword)) {
    return std::unexpected(
        form_error(TxFormError::Kind::BadForm, "attribute position " + edn_text(value)));
  }
  if (auto id = db::lookup_ident(*db.idents, value.as_keyword())) return *id;
  return std::unexpected(form_error(TxFormError::Kind::UnknownAttribute, edn_text(value)));
}

// Accepts a non-negative long or an `eid` tag as an id, a string as a tempid, a keyword as an
// ident and a two-item vector as a lookup ref. An id given as a number is not checked for
// existence.
std::expected<TxRef, TxFormError> resolve_tx_ref(const db::Db& db, const EdnValue& value) {
  const auto bad_position = [&] {
    return std::unexpected(form_error(TxFormError::Kind::BadEntityPosition, edn_text(value)));
  };
  switch (value.kind()) {
    case EdnKind::Long:
      if (value.as_long() < 0) return bad_position();
      return EntityId{static_cast<std::uint64_t>(value.as_long())};
    case EdnKind::Str:
      return TxTempId{std::string(value.as_str())};
    case EdnKind::Keyword: {
      // Tested before the ident lookup, so an ident of the same name cannot take its place. The
      // string "tavoro.tx" yields the same tempid.
      if (value.is_keyword("db", "current-tx")) return TxTempId{"tavoro.tx"};
      if (auto id = db::lookup_ident(*db.idents, value.as_keyword())) return *id;
      return std::unexpected(form_error(TxFormError::Kind::UnknownAttribute, edn_text(value)));
    }
    case EdnKind::Vector:
      // resolve_lookup_ref_form reads items 0 and 1 without a check of its own, so the size is
      // settled here.
      if (value.items().size() != 2) return bad_position();
      return resolve_lookup_ref_form(db, value);
    case EdnKind::Tagged: {
      const EdnValue& inner = value.tagged_value();
      // The kind is tested before as_long is called, so the number is read only from a long.
      if (value.tag() != "eid" || !inner.is(EdnKind::Long) || inner.as_long() < 0) {
        return bad_position();
      }
      return EntityId{static_cast<std::uint64_t>(inner.as_long())};
    }
    default:
      return bad_position();
  }
}

std::expected<DatomValue, TxFormError> resolve_tx_form(const db::Db& db, EntityId attribute,
                                                       const EdnValue& value) {
  const auto found = db::attribute_by_id(db.schema, attribute);
  if (!found) {
    return std::unexpected(
        form_error(TxFormError::Kind::UnknownAttribute, entity_debug(attribute)));
  }
  if (found->value_type != core::ValueType::Ref) {
    auto typed = tx_value_from_edn(db, value);
    if (!typed) return std::unexpected(form_error(TxFormError::Kind::BadValue, edn_text(value)));
    return coerce_tx_value(std::move(*typed), found->value_type);
  }
  auto ref = resolve_tx_ref(db, value);
  if (!ref) return std::unexpected(ref.error());
  if (const auto* id = std::get_if<EntityId>(&*ref)) return DatomValue::ref(*id);
  // A tempid has no entity id yet, so it cannot become a datom value here. The keyword
  // :db/current-tx ends up in this branch too, since resolve_tx_ref turns it into a tempid.
  if (const auto* temp = std::get_if<TxTempId>(&*ref)) {
    return std::unexpected(
        form_error(TxFormError::Kind::BadValue,
                   "value-position tempid \"" + temp->text + "\" must be resolved by the client"));
  }
  // With ids and tempids handled above, a lookup ref is what remains; std::get would throw if
  // TxRef ever held another alternative.
  const auto& lookup = std::get<TxLookupRef>(*ref);
  // The entity must already be in `db`; a lookup ref that matches nothing is reported as BadValue.
  if (auto entity = db::resolve_lookup_ref(db, lookup.attribute, lookup.value)) {
    return DatomValue::ref(*entity);
  }
  return std::unexpected(form_error(TxFormError::Kind::BadValue,
                                    "lookup ref " + edn_text(value) + " did not resolve"));
}

}  // namespace tavoro::peer
